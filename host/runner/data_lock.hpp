// One runner per data folder: an exclusive lock on "<data folder>/zarn.lock", held for the runner's life.
#pragma once

#include <string>

namespace zarn::runner {

class DataFolderLock {
  public:
    DataFolderLock() = default;
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // Takes the lock (the folder must exist) and writes our pid into the lock file. False with the reason in
    // `error` when another runner holds it (naming its pid) or the file cannot be used.
    bool acquire(const std::string& data_dir, std::string& error);

  private:
    int fd_ = -1;
};

}  // namespace zarn::runner
