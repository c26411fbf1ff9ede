// Local volumes, the free-space query in sectors and clusters, and files
// asked for unbuffered access on file systems that refuse it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/disk.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platetest/temp.h"

namespace fs = std::filesystem;

// Three entries are separated by semicolons, but the middle one is empty and must give no volume,
// so two are expected. The part after the equals sign is the label; an entry without one gets an
// empty label.
TEST(LocalVolumes, NamedByTheEnvironment) {
    ::setenv("PLATE_LOCAL_VOLUMES", "/fixture/data0=First Disk;;/fixture/data1", 1);
    const std::vector<plat::LocalVolume> named = plat::local_volumes();
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].mount_point, "/fixture/data0");
    EXPECT_EQ(named[0].label, "First Disk");
    EXPECT_EQ(named[1].mount_point, "/fixture/data1");
    EXPECT_EQ(named[1].label, "");
    // The same two entries are still set, so the argument 1 must cut the list to one.
    EXPECT_EQ(plat::local_volumes(1).size(), 1u);
    ::unsetenv("PLATE_LOCAL_VOLUMES");
}

// Runs against whatever the machine has mounted. The list may be empty, as in a container, and
// then the loop checks nothing.
TEST(LocalVolumes, MachineVolumesAreMountedBlockDevices) {
    ::unsetenv("PLATE_LOCAL_VOLUMES");
    const std::vector<plat::LocalVolume> volumes = plat::local_volumes();
    EXPECT_LE(volumes.size(), 26u);
    for (const plat::LocalVolume& v : volumes) {
        // Zeroed first, so that after a failed stat the block-device check fails as well instead
        // of reading leftover memory.
        struct stat st {};
        EXPECT_EQ(::stat(v.device.c_str(), &st), 0) << v.device;
        EXPECT_TRUE(S_ISBLK(st.st_mode)) << v.device;
        EXPECT_TRUE(fs::is_directory(v.mount_point)) << v.mount_point;
        // Compares each pair of entries, skipping an entry against itself by address: one device
        // must not be listed twice.
        for (const plat::LocalVolume& other : volumes)
            if (&other != &v) {
                EXPECT_NE(other.device, v.device);
            }
    }
}

TEST(DiskSpace, SectorsAndClustersAddUpToTheFreeBytes) {
    const fs::path dir = platetest::MakeTempFolder("disk");
    plat::DiskSpace space;
    // The path was never created, so the query has to answer for a name that does not exist yet.
    ASSERT_TRUE(plat::disk_free_space((dir / "not-yet").string(), space));
    EXPECT_GE(space.bytes_per_sector, 512u);
    // True only for a power of two: 512 & 511 is 0, while 520 & 519 is 512.
    EXPECT_EQ(space.bytes_per_sector & (space.bytes_per_sector - 1), 0u);
    EXPECT_GE(space.sectors_per_cluster, 1u);
    EXPECT_LE(space.free_clusters, space.total_clusters);
    uint64_t freeBytes = 0;
    ASSERT_TRUE(plat::disk_free_bytes(dir.string(), freeBytes));
    // Widened before multiplying, so the product is worked out in 64 bits; 8 sectors of 512 bytes
    // make a cluster of 4096.
    const uint64_t cluster = uint64_t{space.sectors_per_cluster} * space.bytes_per_sector;
    const uint64_t fromClusters = space.free_clusters * cluster;
    // Other programs write meanwhile: the two agree within a few megabytes.
    const uint64_t gap =
        fromClusters > freeBytes ? fromClusters - freeBytes : freeBytes - fromClusters;
    // The limit is 64 MiB, or 67108864 bytes.
    EXPECT_LT(gap, uint64_t{64} << 20);
    fs::remove_all(dir);
}

TEST(UnbufferedFile, CreateNewWhereDirectAccessIsRefused) {
    // tmpfs has no direct access: the file is made once and used through
    // the cache, never left behind half-opened.
    if (!fs::is_directory("/dev/shm") || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/shm";
    // The process id keeps test runs going on at the same time apart. A leftover of that name has
    // to go first, because create_new refuses an existing file.
    const std::string path = "/dev/shm/plate_disk_test_" + std::to_string(::getpid());
    fs::remove(path);
    plat::File f;
    ASSERT_TRUE(f.open(path, plat::FileAccess::read_write, plat::FileCreate::create_new, true))
        << plat::last_error();
    void* block = plat::aligned_alloc_io(4096, 4096);
    ASSERT_NE(block, nullptr);
    uint32_t done = 0;
    EXPECT_TRUE(f.write_at(block, 4096, 0, &done));
    EXPECT_EQ(done, 4096u);
    EXPECT_TRUE(plat::flush_and_drop_cache(f));
    plat::aligned_free_io(block);
    f.close();
    // With the file closed there is nothing to flush, and the call must say so.
    EXPECT_FALSE(plat::flush_and_drop_cache(f));
    plat::File again;
    // Opening with create_new again must fail, which shows that the first open left the file under
    // its name.
    EXPECT_FALSE(
        again.open(path, plat::FileAccess::read_write, plat::FileCreate::create_new, true));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrFileExists));
    fs::remove(path);
}

TEST(UnbufferedFile, DirectTransfersOnTheTestFolder) {
    const fs::path dir = platetest::MakeTempFolder("disk");
    const std::string path = (dir / "direct.bin").string();
    plat::File f;
    ASSERT_TRUE(f.open(path, plat::FileAccess::read_write, plat::FileCreate::create_new, true));
    // 512 KiB, a multiple of 4096; together with the aligned buffer and offset 0 this suits direct
    // transfers.
    const uint32_t block = 1 << 19;
    void* buffer = plat::aligned_alloc_io(block, 4096);
    ASSERT_NE(buffer, nullptr);
    static_cast<char*>(buffer)[123] = 'x';
    uint32_t done = 0;
    ASSERT_TRUE(f.write_at(buffer, block, 0, &done));
    EXPECT_EQ(done, block);
    // Needed only where the open fell back to the cache: dropping it makes the read below less
    // likely to be served from memory.
    if (!f.unbuffered()) {
        EXPECT_TRUE(plat::flush_and_drop_cache(f));
    }
    // Wiping the marker means that the x found after the read must have come from the file.
    static_cast<char*>(buffer)[123] = 0;
    ASSERT_TRUE(f.read_at(buffer, block, 0, &done));
    EXPECT_EQ(done, block);
    EXPECT_EQ(static_cast<char*>(buffer)[123], 'x');
    plat::aligned_free_io(buffer);
    f.close();
    fs::remove_all(dir);
}
