// Opens the store in the directory given as the only argument and changes it
// without a pause until it is killed: the crash test kills it at random moments.

#include "appwarden/JsonFileDb.h"
#include "services/skeleton/Log.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    skeleton::log::setLevel(7);
    appwarden::JSONFileDb db(skeleton::DbConfig{argv[1]}, "appwarden");
    std::fputs("writing\n", stdout);
    std::fflush(stdout);
    for (unsigned long i = 0;; ++i) {
        // Long enough that a write takes more than one system call's worth of time.
        if (db.SetPassphrase(std::to_string(i) + std::string(20000, 'p'))) return 1;
        if (db.SetDockerEnabled(i % 2 == 0)) return 1;
    }
}
