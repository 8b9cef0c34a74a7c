#include "lumdelta.h"

int main(int argc, char** argv) { lumdelta::LumDelta(argc, argv); }
