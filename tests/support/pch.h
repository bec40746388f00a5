// The headers nearly every test includes, parsed once for the whole suite.
// Tests still include what they use; this only makes it cheap.
#ifndef KESTREL_TESTS_SUPPORT_PCH_H
#define KESTREL_TESTS_SUPPORT_PCH_H

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#endif  // KESTREL_TESTS_SUPPORT_PCH_H
