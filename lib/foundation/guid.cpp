#include "foundation/guid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace Kestrin::Utilities::Guid {

std::string GenerateGuidString() {
    // A generator per call: it holds its own handle on the random source and
    // needs no locking between threads.
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace Kestrin::Utilities::Guid
