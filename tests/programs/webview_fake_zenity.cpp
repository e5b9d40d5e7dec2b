// Stands in for zenity: writes its arguments (one a line) to $FAKE_ZENITY_LOG, prints
// $FAKE_ZENITY_ANSWER and exits with $FAKE_ZENITY_STATUS.
#include <cstdlib>
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (const char* log = std::getenv("FAKE_ZENITY_LOG")) {
        std::ofstream out(log);
        for (int i = 1; i < argc; ++i) out << argv[i] << "\x1e";
    }
    if (const char* a = std::getenv("FAKE_ZENITY_ANSWER")) std::fputs(a, stdout);
    const char* s = std::getenv("FAKE_ZENITY_STATUS");
    return s ? std::atoi(s) : 0;
}
