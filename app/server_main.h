#pragma once

namespace vardune::app {

// The server body, in the console and as a service: parses the command line, runs the
// application until termination is requested and turns every failure into a message on
// standard error, a journal entry and exit code 1. Returns the exit code. Call it on the
// main thread before any other thread of the program starts.
int serverMain(int argc, char** argv);

} // namespace vardune::app
