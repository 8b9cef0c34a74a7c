/*
 * Passes the command line's arguments straight on to the driver.
 */
#include "lumfix.h"

int main(int argc, char** argv) { lumfix::LumFix(argc, argv); }
