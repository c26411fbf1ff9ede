#pragma once
// "CommandLine.cfg" in the spool home: ready-made command-line parameters
// for the processes that queues run. The operator edits it in a text editor;
// the editor reads it into a list of at most 10 parameters, watches it for
// changes and appends the selected parameters to a process path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spoolcfg {

constexpr std::size_t kMaxParameters = 10;
constexpr std::size_t kMaxParameterField = 259;

// The parameters of the file's text: every field that begins with '-' is cut
// at its commas, the parameters of a field from the last to the first.
std::vector<std::string> ParseCommandLineParams(std::string_view text);

class CommandLineParams {
public:
    CommandLineParams(std::string home, std::string caption);

    std::string Path() const;
    // Reads the file; a file that cannot be read gives an empty list.
    void Read();
    // Makes sure the file exists (told once and created empty when it is
    // missing), then reads it when it was there.
    void EnsureAndRead();
    // True when the watched file changed since it was read; reads it again.
    bool RefreshIfChanged();
    // Opens the file in the desktop's program for text files (created empty
    // when missing); false, with a box, when none is set up or it could not
    // be started.
    bool Edit();
    // Appends the selected parameters (by list position) that the text does
    // not hold yet. An empty (or blank) text stays empty.
    std::string AppendSelected(std::string_view text, const std::vector<bool>& selected) const;

    const std::vector<std::string>& Params() const { return params_; }

    // A program that opens the file in place of the desktop's (for tests);
    // empty for the desktop's.
    void SetOpener(std::string program) { opener_ = std::move(program); }

private:
    std::string home_;
    std::string caption_;
    std::string opener_;
    std::vector<std::string> params_;
    std::string watched_;
    std::optional<std::filesystem::file_time_type> watchedTime_;
};

} // namespace spoolcfg
