// Parent.h - the parent process's entry point (Parent.cpp).
#pragma once

#include <string>
#include <vector>

/// Parses the user's command line and runs the race or the sweep; returns the exit status.
int ParentMain(const std::vector<std::string> &args);
