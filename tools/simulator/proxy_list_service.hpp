#pragma once

// The proxy-list service's answer: the list for the known machine code when the request is
// signed and names the agent; otherwise the service's JSON refusal.

#include <string>
#include <vector>

#include "fakes/fakes.hpp"

namespace qimo::simulator {

fakes::ScriptedResponse proxyListAnswer(const fakes::RecordedRequest& request,
                                        const std::vector<std::string>& hostPorts);

}  // namespace qimo::simulator
