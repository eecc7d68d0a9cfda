// Registration of the built-in tool modules.
#pragma once

namespace brimfetch::module {

// Puts every built-in tool module into the module registry. Called once at
// start-up, before any command runs.
void RegisterAll();

}  // namespace brimfetch::module
