#include "foundation/state_machine.h"

#include <utility>

namespace Kestrin::Utilities::State {

void BaseStateController::SetState(std::shared_ptr<StateInterface> state) {
    next_state_ = std::move(state);
}

void BaseStateController::NextState() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (state_queue_.empty()) {
        next_state_.reset();
        return;
    }
    next_state_ = std::move(state_queue_.front());
    state_queue_.pop();
}

void BaseStateController::AssignStateQueue(StateQueue queue, bool replace) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (state_queue_.empty() || replace) {
            std::swap(state_queue_, queue);
        } else {
            while (!queue.empty()) {
                state_queue_.push(std::move(queue.front()));
                queue.pop();
            }
        }
    }
    // `queue` now holds the states that were replaced; they are released
    // here, outside the lock, in case a destructor asks the controller.
}

bool BaseStateController::HasNextState() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return !state_queue_.empty();
}

void BaseStateController::Step() {
    if (!next_state_) {
        if (current_state_) {
            current_state_->Step(this, GetContext());
        }
        return;
    }
    std::shared_ptr<StateInterface> next = std::move(next_state_);
    next_state_.reset();
    if (current_state_) {
        current_state_->Exit(this, GetContext());
    }
    std::shared_ptr<StateInterface> previous = std::move(current_state_);
    current_state_ = std::move(next);
    current_state_->Enter(this, GetContext());
    // `previous` is released only now, after Enter has returned.
}

}  // namespace Kestrin::Utilities::State
