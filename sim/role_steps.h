// What the roles' files share: the layout of the backup area, the steps of an exchange that
// several roles take, and each role's exchange for the table of roles.cpp (role_light.cpp,
// role_option.cpp, role_backup.cpp, role_restore.cpp, role_area.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peer.h"

constexpr size_t backup_frames = 768;  // numbered frames of the data phase
constexpr size_t backup_area = backup_frames * max_data;

// The header blocks of a backup, BFH and BFE, as the handheld sends them.
inline constexpr uint8_t bfh_block[28] = {
    0x42, 0x46, 0x48, 0x61, 0x6C, 0x6C, 0x64, 0x61, 0x74, 0x61, 0x20, 0x20, 0x62, 0x69,
    0x6E, 0x20, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x20, 0x20, 0x20, 0x20, 0x20};
inline constexpr uint8_t bfe_block[16] = {0x42, 0x46, 0x45, 0x61, 0x6C, 0x6C, 0x64, 0x61,
                                          0x74, 0x61, 0x20, 0x20, 0x62, 0x69, 0x6E, 0x00};

// The blocks of a light or option transfer: 512 bytes each, numbered 1, 2, ..., the last FFFF
// (an empty one when the size is a multiple of 512).
std::vector<block> stream_plan(peer& p, const std::vector<uint8_t>& file);

// ---- the receiving roles that answer: option-receive and restore-receive.

// The data frame offered for block k: its announcement answered, the frame taken, and refused
// (NAK) when it fails its checksum; nullopt when none came through (the tool is to announce
// again).
std::optional<frame> take_offer(peer& p, long k, int& refusals);

// Judges an offered frame: what is wrong with it (error) fails the run, or under garble has it
// refused; then the faults close and nak act on block k. True when the frame is to be accepted.
bool accept_offer(peer& p, long k, const frame& f, const std::string& error,
                  std::optional<frame>& refused, int& refusals);

// ---- the sending roles that are answered: option-send and backup-send.

// Sends block b as a data frame (spoilt by its faults when spoil; a burst after it when burst)
// and waits for the answer: true for ACK, when the block is counted. A NAK for a frame that no
// fault spoilt is the tool's fault.
//
// After a frame it refused, the tool takes each of the next blocks only when two copies agree
// (its checksum cannot see every change): one NAK for a correct frame of such a block is its due.
bool offer_block(peer& p, const block& b, bool spoil, bool burst, int& refusals, sent_frame& sent);

// ---- the roles' exchanges: the handheld side of each tool.

void light_send(peer& p, const std::vector<uint8_t>& file);        // lightsave
void light_receive(peer& p, const std::vector<uint8_t>& input);    // lightload
void option_send(peer& p, const std::vector<uint8_t>& file);       // optionsave
void option_receive(peer& p, const std::vector<uint8_t>& input);   // optionload
void backup_send(peer& p, const std::vector<uint8_t>& file);       // backup
void restore_receive(peer& p, const std::vector<uint8_t>& input);  // restore
void area(peer& p, const std::vector<uint8_t>& file);              // restore, then backup
