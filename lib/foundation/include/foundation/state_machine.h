#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <queue>

// A small state machine: one current state, at most one pending state and a
// queue of further states. The owner calls Step() at a fixed pace; states
// decide when the machine moves on.
namespace Kestrin::Utilities::State {

class StateControllerInterface;

class StateInterface {
  public:
    virtual ~StateInterface() = default;

    // Once, when the state becomes current.
    virtual void Enter(StateControllerInterface* controller, void* context) = 0;
    // At every tick while the state is current and no switch is pending.
    virtual void Step(StateControllerInterface* controller, void* context) = 0;
    // Once, when another state replaces it.
    virtual void Exit(StateControllerInterface* controller, void* context) = 0;
};

using StateQueue =
    std::queue<std::shared_ptr<StateInterface>, std::deque<std::shared_ptr<StateInterface>>>;

class StateControllerInterface {
  public:
    virtual ~StateControllerInterface() = default;

    virtual void SetState(std::shared_ptr<StateInterface> state) = 0;
    virtual void NextState() = 0;
    virtual void AssignStateQueue(StateQueue queue, bool replace) = 0;
    virtual bool HasNextState() = 0;
    virtual void Step() = 0;
    virtual void* GetContext() = 0;
};

// Only the queue is locked: SetState, NextState, Step and the states run on
// the one thread that drives the controller; AssignStateQueue and
// HasNextState may be called from any thread. Nothing here catches: states
// handle their own failures.
class BaseStateController : public StateControllerInterface {
  public:
    BaseStateController() = default;
    // Releases the pending, queued and current states without calling Exit.
    ~BaseStateController() override = default;

    BaseStateController(const BaseStateController&) = delete;
    BaseStateController& operator=(const BaseStateController&) = delete;

    // Makes `state` the pending state, dropping one set before; an empty
    // pointer cancels a pending switch.
    void SetState(std::shared_ptr<StateInterface> state) override;
    // Takes the queue's front as the pending state; with an empty queue the
    // pending state becomes empty.
    void NextState() override;
    // Exchanges the queues when ours is empty or `replace` is set (states
    // queued before are released with the argument); otherwise appends.
    void AssignStateQueue(StateQueue queue, bool replace) override;
    bool HasNextState() override;
    // Steps the current state, or switches: Exit the old, Enter the new, then
    // release the old.
    void Step() override;
    void* GetContext() override { return nullptr; }

  protected:
    std::shared_ptr<StateInterface> current_state_;
    std::mutex queue_mutex_;
    StateQueue state_queue_;
    std::shared_ptr<StateInterface> next_state_;
};

}  // namespace Kestrin::Utilities::State
