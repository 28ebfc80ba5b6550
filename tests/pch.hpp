// Precompiled for every test source of both test programs: GoogleTest with
// GoogleMock and nlohmann json are the costly headers every file parses (the
// unit tests add the daemon's own precompiled headers, Asio among them).
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>
