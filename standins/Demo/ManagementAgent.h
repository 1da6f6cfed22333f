#pragma once

// The product's management agent, outside this system, as far as the installer's window sees
// it: once the product is installed it registers the endpoint and fetches its policy, and
// reports each step through the configuration daemon's "OVNYotRegistrationStatus" ("registered",
// then "policy received"), which moves the installer's registration page on to its summary.

#include <chrono>
#include <string>

namespace standins::demo {

// Writes the two registration states through the configuration daemon of the root this process
// runs in (ORV_ROOT), `pause` before each (the agent's own work; with a user at the window it
// also lets the page be read). Empty on success, else what failed.
std::string reportRegistration(std::chrono::milliseconds pause);

}  // namespace standins::demo
