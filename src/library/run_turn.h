#pragma once

#include <mutex>

namespace tolvaran {

// The messages of a run have one path for the whole process: every call that
// routes them takes its turn here, whole runs and pieces of runs alike.
std::mutex& RunTurn();

}  // namespace tolvaran
