// Runs the small broken models the operator tests build (and the session
// fuzzer starts from): each must end in a code, never a fault.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ulmo/core/backend.h"

namespace Ulmo {
namespace testkit {

// A model's name (its seed file's name) and its bytes.
using ModelSeed = std::pair<std::string, std::vector<uint8_t>>;

// Loads the model, makes a two-thread session, zeroes its inputs and runs
// it. NotResized when the model or the session is refused, else the run's
// code.
ErrorCode RunModelSeed(const ModelSeed& seed);

// The fuzz corpus file `name` (in the folder beside `schema`, the model
// schema the tests are built with) as a seed; empty bytes when unreadable.
ModelSeed ReadCorpusSeed(const std::string& schema, const std::string& name);

// Writes each model into the folder ULMO_FUZZ_SEEDS names, a file per
// model; false when the variable is unset or a file cannot be written.
bool WriteModelSeeds(const std::vector<ModelSeed>& seeds);

}  // namespace testkit
}  // namespace Ulmo
