// Where the driver's state lasts between runs, as paths only: a program that
// embeds the driver names it without the platform's headers.
#pragma once

#include <string>

namespace host {

// Where one run of the stand-in keeps its persistent state: the registry
// store and the system root folder with the calibration files.
struct StateFolder {
    std::string path;
    std::string RegistryStore() const { return path + "/registry.store"; }
    std::string SystemRoot() const { return path + "/SystemRoot"; }
};

// The default state folder: $XDG_STATE_HOME/bayercam, else ~/.local/state/bayercam.
std::string DefaultStatePath();

}  // namespace host
