// EXPECT_CORE_ERROR(statement, kind, message): the statement throws a CoreError of that kind
// whose bare message equals `message`.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/core_error.hpp"

#define ZUB_CORE_ERROR_CHECK_(fail, statement, expected_kind, expected_message)                      \
  do {                                                                                                \
    try {                                                                                             \
      statement;                                                                                      \
      fail() << "expected CoreError \"" << (expected_message) << "\", nothing was thrown";            \
    } catch (const ::zub::base::CoreError& zub_error_) {                                              \
      EXPECT_EQ(static_cast<int>(zub_error_.kind()), static_cast<int>(expected_kind))                 \
          << "display: " << zub_error_.what();                                                       \
      EXPECT_EQ(zub_error_.message(), std::string(expected_message));                                 \
    }                                                                                                 \
  } while (0)

#define EXPECT_CORE_ERROR(statement, kind, message) ZUB_CORE_ERROR_CHECK_(ADD_FAILURE, statement, kind, message)
#define ASSERT_CORE_ERROR(statement, kind, message) ZUB_CORE_ERROR_CHECK_(FAIL, statement, kind, message)
