// The descriptors this process holds, as the tests that check that an
// operation gives back every descriptor it opened see them (/proc/self/fd,
// the directory stream that reads it left out).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// The numbers of the open descriptors, in the order the directory gives them.
inline std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

// How many descriptors are open; -1 where /proc/self/fd cannot be read.
inline int OpenDescriptorCount() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    closedir(d);
    return static_cast<int>(OpenDescriptors().size());
}

// The descriptors and what each refers to, for a message that says which one
// was left.
inline std::string OpenDescriptorList() {
    std::string out;
    for (int fd : OpenDescriptors()) {
        char link[256] = {};
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        out += std::to_string(fd) + "->" + (n > 0 ? link : "?") + " ";
    }
    return out;
}

}  // namespace testsupport
