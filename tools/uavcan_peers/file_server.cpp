#include "file_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bootloader/dsdl/uavcan_protocol_file_Read.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadRequest_decode.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadResponse_encode.h"

namespace uavcan_peers {

namespace {

// A file.Read answer: the error (2 bytes), then the data.
constexpr size_t kAnswerHeader = 2;
// A classic CAN frame carries 7 payload bytes and the tail byte; a transfer
// of more than one frame adds its 2-byte CRC.
constexpr size_t kFramePayload = 7;
constexpr size_t kTransferCrc = 2;

uint64_t frames_of_transfer(size_t payload_bytes) {
    if (payload_bytes <= kFramePayload) return 1;
    return (payload_bytes + kTransferCrc + kFramePayload - 1) / kFramePayload;
}

int16_t file_error_of(int err) {
    switch (err) {
        case ENOENT:
            return kFileErrorNotFound;
        case EACCES:
            return kFileErrorAccessDenied;
        case EISDIR:
            return kFileErrorIsDirectory;
        default:
            return kFileErrorIo;
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void FileServer::add_image(const std::string& remote_path, std::vector<uint8_t> bytes) {
    // in_memory keeps its default of true, which makes read() use bytes and ignore host_path.
    Source s;
    s.bytes = std::move(bytes);
    files_[remote_path] = std::move(s);
}

void FileServer::add_file(const std::string& remote_path, const std::string& host_path) {
    Source s;
    s.in_memory = false;
    s.host_path = host_path;
    files_[remote_path] = std::move(s);
}

void FileServer::remove(const std::string& remote_path) { files_.erase(remote_path); }

void FileServer::set_faults(const FileServerFaults& faults) {
    faults_ = faults;
    // Setting the faults also restarts the random sequence, so the same seed and requests give the
    // same choices again.
    random_state_ = faults.seed == 0 ? 1 : faults.seed;  // xorshift never leaves 0
}

bool FileServer::roll(uint32_t per_mille) {
    // A zero rate returns before the generator advances, so a disabled fault does not shift the
    // choices made for the others.
    if (per_mille == 0) return false;
    random_state_ ^= random_state_ << 13;
    random_state_ ^= random_state_ >> 17;
    random_state_ ^= random_state_ << 5;
    // The remainder is 0 to 999: a rate of 250 hits on 0 to 249, and a rate of 1000 hits on every
    // roll.
    return random_state_ % kPerMille < per_mille;
}

bool FileServer::accepts(uint16_t data_type_id, CanardTransferType type, uint8_t source_node_id,
                         uint64_t* signature) const {
    if (type != CanardTransferTypeRequest || data_type_id != UAVCAN_PROTOCOL_FILE_READ_ID) return false;
    (void)source_node_id;
    *signature = UAVCAN_PROTOCOL_FILE_READ_SIGNATURE;
    return true;
}

// Leaves out empty on every error, so the caller can take the answer's length from it whatever the
// result.
int16_t FileServer::read(const std::string& path, uint64_t offset, std::vector<uint8_t>& out) const {
    out.clear();
    const auto it = files_.find(path);
    if (it == files_.end()) return kFileErrorNotFound;
    const Source& s = it->second;
    if (s.in_memory) {
        // An offset at or past the end is a success with no data, which tells the client the file
        // is complete. It also keeps the subtraction below from wrapping. For a 600-byte image,
        // offset 512 yields 88 bytes and offset 600 yields none.
        if (offset >= s.bytes.size()) return kFileErrorOk;
        const size_t n = std::min<size_t>(kBlockSize, s.bytes.size() - size_t(offset));
        const auto first = s.bytes.begin() + static_cast<std::ptrdiff_t>(offset);
        out.assign(first, first + static_cast<std::ptrdiff_t>(n));
        return kFileErrorOk;
    }
    // The unique_ptr closes the file on every return path below.
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(s.host_path.c_str(), "rb"));
    if (!f) return file_error_of(errno);
    out.resize(kBlockSize);
    if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
        out.clear();
        return file_error_of(errno);
    }
    const size_t n = std::fread(out.data(), 1, kBlockSize, f.get());
    // A short count alone is not an error, as it also occurs at the end of the file; ferror tells
    // the two apart. On Linux a directory can be opened for reading and fails only here, with
    // EISDIR.
    if (std::ferror(f.get())) {
        out.clear();
        return file_error_of(errno);
    }
    out.resize(n);
    return kFileErrorOk;
}

void FileServer::on_transfer(PeerNode& node, const CanardRxTransfer& transfer) {
    ++stats_.requests;
    uavcan_protocol_file_ReadRequest request{};
    if (uavcan_protocol_file_ReadRequest_decode(&transfer, &request)) return;  // malformed: no answer
    FileReadEvent event;
    event.client_node_id = transfer.source_node_id;
    event.path.assign(reinterpret_cast<const char*>(request.path.path.data), request.path.path.len);
    event.offset = request.offset;
    std::vector<uint8_t> data;
    event.error = read(event.path, request.offset, data);
    event.length = uint16_t(data.size());
    event.repeated =
        event.error == kFileErrorOk && !answered_.emplace(event.client_node_id, event.path, event.offset).second;
    if (event.repeated) ++stats_.repeated;

    uavcan_protocol_file_ReadResponse response{};
    response.error.value = event.error;
    response.data.len = event.length;
    std::copy(data.begin(), data.end(), response.data.data);
    std::vector<uint8_t> payload(UAVCAN_PROTOCOL_FILE_READ_RESPONSE_MAX_SIZE);
    payload.resize(uavcan_protocol_file_ReadResponse_encode(&response, payload.data(), true));

    event.unanswered = !answer_unknown_ && files_.find(event.path) == files_.end();
    event.lost = !event.unanswered && roll(faults_.loss_per_mille);
    if (on_read_) on_read_(event);
    if (event.unanswered) return;
    if (event.lost) {
        ++stats_.lost;
        return;
    }
    uint64_t due = transfer.timestamp_usec + faults_.answer_delay_us;
    if (roll(faults_.reorder_per_mille)) {
        ++stats_.reordered;
        due += faults_.reorder_delay_us;
    }
    if (supersede(transfer, event, transfer.timestamp_usec)) return;
    queue(due, transfer, event, payload);
    if (roll(faults_.duplicate_per_mille)) {
        ++stats_.duplicated;
        queue(due, transfer, event, payload);
    }
    poll(node, node.now_us());
}

void FileServer::queue(uint64_t due_us, const CanardRxTransfer& request, const FileReadEvent& read,
                       const std::vector<uint8_t>& payload) {
    pending_.push_back({due_us, sequence_++, request.source_node_id, request.transfer_id, request.priority, payload,
                        read.offset, read.path});
}

bool FileServer::supersede(const CanardRxTransfer& request, const FileReadEvent& read, uint64_t now_us) {
    for (Answer& a : pending_) {
        if (a.client != request.source_node_id || a.offset != read.offset || a.path != read.path) continue;
        // Only an answer held back by the link: one that is not due yet is
        // a slow server's, and the client takes it under its first ID.
        if (a.due_us > now_us) continue;
        a.transfer_id = request.transfer_id;
        a.priority = request.priority;
        ++stats_.superseded;
        return true;
    }
    return false;
}

bool FileServer::held(const Answer& a, uint64_t now_us) const {
    const auto e = erasing_.find(a.client);
    if (e == erasing_.end() || now_us >= e->second.until_us) return false;
    if (a.offset <= e->second.offset || a.offset >= e->second.offset + erase_pause_.window_bytes) return false;
    return frames_sent_ - e->second.frames_at + frames_of_transfer(a.payload.size()) > erase_pause_.queue_frames;
}

void FileServer::sent(const Answer& a, uint64_t now_us) {
    frames_sent_ += frames_of_transfer(a.payload.size());
    const bool more_follows = a.payload.size() == kAnswerHeader + kBlockSize;
    if (erase_pause_.sector_bytes == 0 || !more_follows || a.offset % erase_pause_.sector_bytes != 0) return;
    erasing_[a.client] = Erasing{now_us + erase_pause_.pause_us, a.offset, frames_sent_};
}

void FileServer::poll(PeerNode& node, uint64_t now_us) {
    std::sort(pending_.begin(), pending_.end(), [](const Answer& a, const Answer& b) {
        return a.due_us != b.due_us ? a.due_us < b.due_us : a.sequence < b.sequence;
    });
    std::vector<Answer> waiting;
    size_t next = 0;
    for (; next < pending_.size() && pending_[next].due_us <= now_us; ++next) {
        if (link_ready_ && !link_ready_()) break;
        const Answer& a = pending_[next];
        if (held(a, now_us)) {
            waiting.push_back(a);
            continue;
        }
        const int16_t r = node.respond(a.client, UAVCAN_PROTOCOL_FILE_READ_SIGNATURE, UAVCAN_PROTOCOL_FILE_READ_ID,
                                       a.transfer_id, a.priority, a.payload.data(), uint16_t(a.payload.size()));
        if (r < 0) {
            ++stats_.send_failures;
        } else {
            ++stats_.answers_sent;
            sent(a, now_us);
        }
    }
    waiting.insert(waiting.end(), pending_.begin() + static_cast<std::ptrdiff_t>(next), pending_.end());
    pending_ = std::move(waiting);
}

}  // namespace uavcan_peers
