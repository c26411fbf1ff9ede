/*
 * Checks how Windows library names become shared object names, and how a module is loaded,
 * searched and unloaded. The name mapping is compared as plain text, while the other tests load
 * through a plat::Module and call what they find through a typed pointer. A failed load or look-up
 * leaves its reason in plat::last_error(), which is read straight after the failing call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/module.h"

namespace fs = std::filesystem;

TEST(Module, WindowsNamesMapToSharedObjects) {
    EXPECT_EQ(plat::module_file_name("squeeze2.dll"), "squeeze2.so");
    // The extension is matched in any case and replaced, while the stem keeps its capitals.
    EXPECT_EQ(plat::module_file_name("Setterdrive.DLL"), "Setterdrive.so");
    EXPECT_EQ(plat::module_file_name("sub\\x.dll"), "sub/x.so");
    EXPECT_EQ(plat::module_file_name("plain.so"), "plain.so");
}

TEST(Module, LoadsByNameFromTheBinFolderIgnoringCase) {
    // Without this variable the test fails here, before a load that could fail for a less obvious
    // reason.
    ASSERT_NE(std::getenv("PLATE_BIN_DIR"), nullptr);
    plat::Module m;
    ASSERT_TRUE(m.load("PLATFORM_TESTMOD.dll")) << m.error();
    auto answer = m.function<int (*)()>("testmod_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(m.symbol("no_such_function"), nullptr);
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrProcNotFound));
}

TEST(Module, OwnLookUpRefusesExportsOfLinkedLibraries) {
    plat::Module m;
    ASSERT_TRUE(m.load("platform_testmod.dll")) << m.error();
    // The module links the C library: the plain look-up answers with its
    // functions, the own look-up only with what the module defines.
    EXPECT_NE(m.symbol("strlen"), nullptr);
    EXPECT_EQ(m.own_symbol("strlen"), nullptr);
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrProcNotFound));
    auto answer = m.own_function<int (*)()>("testmod_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(m.own_symbol("no_such_function"), nullptr);
    EXPECT_TRUE(m.unload());
    EXPECT_EQ(m.own_symbol("testmod_answer"), nullptr);
}

TEST(Module, MissingModuleFails) {
    plat::Module m;
    EXPECT_FALSE(m.load("does-not-exist.dll"));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrModNotFound));
    EXPECT_FALSE(m.error().empty());
}
