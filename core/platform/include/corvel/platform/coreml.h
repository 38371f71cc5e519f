// Whether Core ML can run models on this machine. The execution-provider plan asks this once per session.
#pragma once

namespace corvel::platform {

bool coreml_available();

}  // namespace corvel::platform
