/*
 * Prints the help text when the first argument is a help word, else nothing; exits with 0.
 */
#include <cstdio>
#include <string_view>

#include "app/cli.hpp"

int main(int argc, char** argv) {
    using namespace tirvane_wallpaper_lib;
    if (argc > 1 && is_help_word(argv[1])) {
        std::fwrite(kHelpText.data(), 1, kHelpText.size(), stdout);
        return 0;
    }
    return 0;
}
