#include "data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarn::runner {

DataFolderLock::~DataFolderLock() {
    // Closing releases the lock; the file stays, so that no second runner can race on re-creating it.
    if (fd_ >= 0) close(fd_);
}

bool DataFolderLock::acquire(const std::string& data_dir, std::string& error) {
    const std::string path = data_dir + "/zarn.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open lock file '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        char text[32] = {};
        const ssize_t n = pread(fd, text, sizeof text - 1, 0);
        close(fd);
        if (why == EWOULDBLOCK) {
            const int pid = n > 0 ? std::atoi(text) : 0;
            error = "another runner (pid " + std::to_string(pid) + ") is using the data folder '" + data_dir +
                    "'";
        } else {
            error = "cannot lock '" + path + "': " + std::strerror(why);
        }
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = "cannot write lock file '" + path + "': " + std::strerror(errno);
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

}  // namespace zarn::runner
