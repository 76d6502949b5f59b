#pragma once

// What the simulated vendor gateways and proxy-list service accept.

namespace qimo::simulator {

inline constexpr const char* kGatewayUser = "demo";
inline constexpr const char* kGatewayPassword = "demo-pass";
inline constexpr const char* kMachineCode = "DEMO-MACHINE-01";
// The proxy-list service's agent and signing salt; the service must be started with the same.
inline constexpr const char* kAgentId = "20001";
inline constexpr const char* kSignSalt = "2468";

}  // namespace qimo::simulator
