// Test support: child processes with captured output, temporary folders, files (one include for all three).
#pragma once

#include "files.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
