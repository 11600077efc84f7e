/*
 * Hands over to the start-up routine, whose result becomes the exit code.
 */
#include "lib/setup.hpp"

int main() { return tavrin::run(); }
