// The exposer against the simulated board: a whole exposure from the job
// record to the captured plate, an abort mid-traverse, and faults during a
// run.
#include "exposer_board.h"

namespace {

TEST_F(ExposerBoardTest, ExposesAPageBitForBitAndEndsWithJobComplete) {
    Start();
    if (HasFatalFailure()) return;
    const PageT page;
    KxExposerC::ExposeDataC job = Job(page);
    OperatorLoadsAndUnloads();
    ASSERT_EQ(exposer->StartExpose(job, died_.get()), 0);
    // The traverse on the real-time clock, so that each quarter of the page
    // is seen by the progress reads.
    ASSERT_TRUE(board->Knob("speed", "1"));
    ASSERT_EQ(WriteRaster(page), 0);
    ASSERT_EQ(exposer->StopExpose(0), 0);

    // The plate carries the raster with its margins, bit for bit.
    const std::string rec = capture_ + ".txt";
    EXPECT_EQ(RecordValue(rec, "end"), "ended");
    EXPECT_EQ(RecordValue(rec, "underrun_lines"), "0");
    EXPECT_EQ(RecordValue(rec, "top_margin_lines"), std::to_string(page.top));
    EXPECT_EQ(RecordValue(rec, "bottom_margin_lines"), std::to_string(page.bottom));
    EXPECT_EQ(RecordValue(rec, "image_lines"), std::to_string(page.lines));
    EXPECT_EQ(RecordValue(rec, "right_margin_bytes"), std::to_string((page.right + 8) / 8));
    unsigned width = 0, height = 0;
    std::vector<uint8_t> bits;
    ASSERT_TRUE(ReadPbm(capture_, width, height, bits));
    EXPECT_EQ(height, page.top + page.lines + page.bottom);
    EXPECT_TRUE(bits == ExpectedPlate(page));

    // The engine states in order, and no error anywhere.
    EXPECT_TRUE(InOrder(recorder.States(), {0, 24, 26, 11, 12, 13, 14, 15, 25, 0}))
        << ::testing::PrintToString(recorder.States());
    EXPECT_TRUE(errors.Errors().empty()) << ::testing::PrintToString(errors.Errors());
    EXPECT_EQ(exposer->GetFirstError(), 0);
    ASSERT_NE(exposer->GetEngineStats(), nullptr);
    EXPECT_EQ(exposer->GetEngineStats()->GetGoodExposures(), 1u);
    EXPECT_EQ(exposer->GetEngineStats()->GetBadExposures(), 0u);
}

} // namespace
