// FileServer: answers uavcan.protocol.file.Read requests, hosted on a
// PeerNode with a node ID. Each answer carries up to 256 bytes from the
// requested offset: exactly 256 unless the file ends sooner, so a short
// (possibly empty) answer marks the end of the file. A path it does not
// serve is answered with error NOT_FOUND and no data; a host file that
// cannot be read with the matching file error.
//
// Answers go back to the requester with the request's transfer ID and
// priority. A server on a link slower than the host (an adapter) can be
// told to hold each answer until the link has taken the ones before it
// (set_link_ready), so a burst of reads never piles up ahead of the link.
// A read asked again while its answer, already due, still waits for the
// link (the client timed out) gets that one answer, under the new
// transfer ID, not two. For tests, the answers can be delayed, lost, sent twice or held
// back so that later ones overtake them (FileServerFaults); the choices
// come from a seeded generator, so a run repeats exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "peer_node.h"

namespace uavcan_peers {

// uavcan.protocol.file.Error values the server sends.
constexpr int16_t kFileErrorOk = 0;
constexpr int16_t kFileErrorNotFound = 2;
constexpr int16_t kFileErrorIo = 5;
constexpr int16_t kFileErrorAccessDenied = 13;
constexpr int16_t kFileErrorIsDirectory = 21;

constexpr uint32_t kPerMille = 1000;

struct FileServerFaults {
    uint64_t answer_delay_us = 0;   // every answer leaves this long after its request
    uint32_t loss_per_mille = 0;    // answers never sent
    uint32_t duplicate_per_mille = 0;  // answers sent twice in a row
    uint32_t reorder_per_mille = 0;    // answers held back by reorder_delay_us more
    uint64_t reorder_delay_us = 100000;
    uint32_t seed = 1;
};

// A client that erases a flash sector when it writes the sector's first
// block serves no frame meanwhile: its receive queue takes `queue_frames`
// frames of whatever the bus carries, and the rest are lost. Answers for
// the blocks it asked for before it began (those within `window_bytes`
// after that first block) that would come later than that wait until
// `pause_us` after the answer that made it erase was handed to the link.
// It asks for blocks further on only once it has written that block.
struct ClientErasePause {
    uint32_t sector_bytes = 0;  // 0: no pause
    uint32_t window_bytes = 0;
    uint32_t queue_frames = 0;
    uint64_t pause_us = 0;
};

struct FileReadEvent {
    uint8_t client_node_id = 0;
    std::string path;
    uint64_t offset = 0;
    int16_t error = kFileErrorOk;
    uint16_t length = 0;  // data bytes answered
    bool lost = false;    // the fault settings dropped the answer
    bool unanswered = false;  // a path not served, left unanswered (set_answer_unknown)
    bool repeated = false;    // this client was answered this block before
};

class FileServer : public PeerService {
public:
    static constexpr uint16_t kBlockSize = 256;

    struct Stats {
        uint64_t requests = 0;
        uint64_t answers_sent = 0;  // duplicates included
        uint64_t lost = 0;
        uint64_t duplicated = 0;
        uint64_t reordered = 0;
        uint64_t send_failures = 0;  // canard could not queue an answer
        uint64_t repeated = 0;       // reads of a block this client was already answered
        uint64_t superseded = 0;     // asked again before answered: one answer, the new transfer ID
    };
    using OnRead = std::function<void(const FileReadEvent&)>;

    // Serves `bytes` under `remote_path` (replacing what was served there).
    void add_image(const std::string& remote_path, std::vector<uint8_t> bytes);
    // Serves the host file `host_path` under `remote_path`, read at each
    // request (so a file that changes or vanishes is seen as it is).
    void add_file(const std::string& remote_path, const std::string& host_path);
    void remove(const std::string& remote_path);

    void set_faults(const FileServerFaults& faults);
    // While `ready` returns false, answers due wait (in order) for a later
    // poll. Empty: answers leave when due.
    void set_link_ready(std::function<bool()> ready) { link_ready_ = std::move(ready); }
    // Holds answers to a client that erases flash (ClientErasePause).
    void set_erase_pause(const ClientErasePause& pause) { erase_pause_ = pause; }
    // False: a read of a path this server does not serve gets no answer
    // (the event still reports it). For clients that take any error
    // answer as the end of the file, so that a download of a file another
    // server run offered is left waiting rather than cut short.
    void set_answer_unknown(bool answer) { answer_unknown_ = answer; }
    const Stats& stats() const { return stats_; }
    // Called for each request, when its answer is decided.
    void on_read(OnRead callback) { on_read_ = std::move(callback); }

    bool accepts(uint16_t data_type_id, CanardTransferType type, uint8_t source_node_id,
                 uint64_t* signature) const override;
    void on_transfer(PeerNode& node, const CanardRxTransfer& transfer) override;
    void poll(PeerNode& node, uint64_t now_us) override;

private:
    struct Source {
        bool in_memory = true;
        std::vector<uint8_t> bytes;
        std::string host_path;
    };
    struct Answer {
        uint64_t due_us;
        uint64_t sequence;  // keeps answers due at the same time in order
        uint8_t client;
        uint8_t transfer_id;
        uint8_t priority;
        std::vector<uint8_t> payload;
        uint64_t offset;
        std::string path;
    };
    // Reads up to kBlockSize bytes at `offset`; returns the file error.
    int16_t read(const std::string& path, uint64_t offset, std::vector<uint8_t>& out) const;
    bool roll(uint32_t per_mille);
    void queue(uint64_t due_us, const CanardRxTransfer& request, const FileReadEvent& read,
               const std::vector<uint8_t>& payload);
    // A request asked again while its due answer still waits for the link:
    // the waiting answer takes the new transfer ID instead of a second one
    // going out.
    bool supersede(const CanardRxTransfer& request, const FileReadEvent& read, uint64_t now_us);

    struct Erasing {
        uint64_t until_us = 0;
        uint64_t offset = 0;     // the block that began it
        uint64_t frames_at = 0;  // frames_sent_ after its answer
    };
    // The answer would reach a client that is erasing after its queue filled.
    bool held(const Answer& a, uint64_t now_us) const;
    void sent(const Answer& a, uint64_t now_us);

    std::map<std::string, Source> files_;
    ClientErasePause erase_pause_;
    std::map<uint8_t, Erasing> erasing_;
    uint64_t frames_sent_ = 0;
    FileServerFaults faults_;
    uint32_t random_state_ = 1;
    Stats stats_;
    OnRead on_read_;
    std::vector<Answer> pending_;
    uint64_t sequence_ = 0;
    std::function<bool()> link_ready_;
    bool answer_unknown_ = true;
    std::set<std::tuple<uint8_t, std::string, uint64_t>> answered_;
};

}  // namespace uavcan_peers
