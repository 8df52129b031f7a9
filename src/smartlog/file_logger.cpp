/*
 * Builds the file-backed logger. After the log's folder chain exists, one RotatingWriter is shared
 * by the line writer and the close function, so the logger, its Close() and the returned handle
 * all reach the same file.
 */
#include "smartlog/file_logger.hpp"

#include <string>

#include "platform/fs.hpp"

namespace tarvikvx::smartlog {

platform::Result<FileLogger> New(const std::filesystem::path& path, std::shared_ptr<RingBuffer> ring,
                                 RotationSettings settings)
{
    TRY(platform::fs::createDirs(path.parent_path(), 0755));
    auto writer = std::make_shared<RotatingWriter>(path, settings);
    LineWriter lines = [writer](std::string_view line) {
        std::string withLf;
        withLf.reserve(line.size() + 1);
        // Line and line feed go out as one piece, so the writer's size check, rotation and
        // take-back treat them together.
        withLf.append(line).push_back('\n');
        // A failed write is dropped on purpose: the entry is already in the ring.
        (void)writer->write(withLf);
    };
    std::function<void()> close = [writer] { writer->close(); };
    auto logger = std::make_shared<SmartLogger>(std::move(ring), std::move(lines), close);
    return FileLogger{std::move(logger), std::move(close), std::move(writer)};
}

} // namespace tarvikvx::smartlog
