/*
 * Hands the command line to app_main and returns its result as exit status.
 */
#include "app/startup/app_main.hpp"

int main(int argc, char** argv) { return tirvane_wallpaper_lib::app_main(argc, argv); }
