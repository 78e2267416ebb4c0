/*
 * Hands the process arguments to main_entry and exits with its result.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return ormelk::app::main_entry(argc, argv); }
