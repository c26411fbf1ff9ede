#pragma once
// The log viewer's command line. Switches start with "-" or "/" and match
// their names in any case: f (the file), search (a text searched in the
// first document), maximise, nocheckupdate and maximisechild. Plain
// arguments go to the switch given last ("f" before any), string values
// joining their words with single blanks, so an unquoted path with blanks
// arrives whole; plain arguments after a flag are taken by that flag.
//
// A path here begins with "/", so an argument that begins with "/" counts
// as a switch only when the rest names one; otherwise it is a plain
// argument. An unknown "-name" shows the box "Logpad Bad Parameter" with the
// name and parsing goes on.
#include <string>
#include <vector>

namespace logpad {

struct CommandLine {
    std::string file;
    std::string search;
    bool maximise = false;
    bool noCheckUpdate = false;
    bool maximiseChild = false;
    bool openFile = false; // a file was named
};

// `args` without the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

} // namespace logpad
