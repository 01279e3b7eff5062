/*
 * Hands the arguments to run_desktop_app and exits with its result.
 */
#include "desktop_app.hpp"

int main(int argc, char** argv) { return vq::app::desktop::run_desktop_app(argc, argv); }
