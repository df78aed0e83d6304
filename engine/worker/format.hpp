// Weight format resolution: INFERENCE_FORMAT names a format; this turns it into the folders
// the worker reads (INFERENCE_MODEL, INFERENCE_QUANTIZED) and points the worker at draft files
// found beside the chosen weights. Applied by the serving process to its worker's overlay.
#pragma once

#include <map>
#include <string>

namespace vorn::engine::worker {

// Changes `env` in place. Throws std::invalid_argument "unknown INFERENCE_FORMAT",
// "INFERENCE_FORMAT and INFERENCE_QUANTIZED both set: keep one" or "requested weight format
// is not installed". Without INFERENCE_FORMAT (or with it empty) nothing changes.
void resolve_format(std::map<std::string, std::string>& env);

}  // namespace vorn::engine::worker
