// Model admission for the commands that run a model on a verified release, and the binding of
// one-shot requests to the admitted model.
#pragma once

#include <filesystem>

#include "engine/json/json.hpp"
#include "engine/release/contract.hpp"
#include "engine/release/document.hpp"

namespace vorn::engine::release {

// Every NAME=VALUE entry of the process environment (the later of two wins).
Environment environment();

// Chooses the model folder (VORN_MODEL_ROOT, else the site's active.json), verifies its signed
// manifest, checks the placement against the release and the host, and writes the bound
// settings into the process environment. VORN_MODEL_MODE "site" or "calibrated" skips it; when
// the mode is not given it is "signed" with VORN_MODEL_ROOT set, or whenever `keys` is not
// empty (a build that trusts keys admits only signed models unless told otherwise).
void prepare_model(const std::filesystem::path& release_root, const Json& release_payload,
                   const Json& host, const TrustedKeys& keys);

// Under a signed binding, the request's model and quantized paths must name the bound ones
// and are replaced by them.
void bind_request(Json& request);

}  // namespace vorn::engine::release
