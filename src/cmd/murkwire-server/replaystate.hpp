// The replay memory's state file: one port's memory or every port's, carried across a restart in
// one checksummed file that a save replaces atomically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "murkwire-server/replay.hpp"
#include "murkwire/base/error.hpp"

namespace murkwire::server {

// Writes memory's state to path atomically: a temporary file beside it (mode 0600), fsync,
// rename, fsync of the folder. Workers go on meanwhile; each filter is copied a slice at a time.
Error saveReplayState(const ReplayMemory& memory, const std::string& path);
// The same for every port's memory, each under its port.
Error saveReplayState(const ReplayMemories& memories, const std::string& path);

// What a load took, for the start's line: the entries of the filters' current generations
// (those recorded since each last forgot its older one) and the seconds since the save.
struct LoadedState {
  bool found = false;
  uint64_t entries = 0;
  int64_t ageSeconds = 0;
};

// Reads memory's state from path. A missing file leaves the memory empty and says nothing; a file
// that cannot be taken (damaged, truncated, foreign, of another size) leaves it empty and returns
// why, for the warning line. Never fails otherwise. When loaded is given, it tells what a load
// that worked took.
std::string loadReplayState(ReplayMemory& memory, const std::string& path,
                            LoadedState* loaded = nullptr);
// Reads every port's memory from path, likewise: the file is taken whole or not at all, and what
// cannot be taken is returned. A port of the file not served now, or of another size, is dropped
// and named in skipped. A file of the first format (one memory for all ports) is taken by a
// server of one port and refused by one of several.
std::string loadReplayState(ReplayMemories& memories, const std::string& path,
                            LoadedState* loaded = nullptr,
                            std::vector<std::string>* skipped = nullptr);

// Whether a state can be kept at path: its folder exists and this process may write in it, and
// what is at path, if anything, is a regular file (or a link, which a save replaces). The error
// says what stands in the way; warnings, when given, get a line for a folder or file that other
// users may write.
Error checkReplayStatePath(const std::string& path, std::vector<std::string>* warnings);

// Removes what saves cut short (a SIGKILL while writing) left beside path: exactly the names a
// save gives its temporary files, path and a dot and six letters or digits, and only regular
// files of this user. Returns the paths removed. Call before any save of this process starts.
std::vector<std::string> removeStaleReplaySaves(const std::string& path);

}  // namespace murkwire::server
