#pragma once

#include "tests/support/temp_dir.h"

namespace vardune::test {

// Fills `directory` with the development configuration that `make run` uses (made by
// scripts/make-dev-certs), listening on a port the kernel picks. Fails the test if the
// script fails.
void makeDevConfig(const TempDir& directory);

} // namespace vardune::test
