/*
 * Holds the whole --help text as raw string literals and writes them, or the version line, to a
 * stream the caller picks. The helpers return pointers to literals, so there is nothing to free,
 * and print_usage joins them in reading order: options, roles, faults, log with exit statuses,
 * example. No part of the text is built from the code that acts on the options, so the figures,
 * names and log wording quoted here match that code only while both are edited together.
 */
#include "help.h"

namespace {

// Some figures repeat constants of line.h and have to follow them: the 62 bytes of --latency are
// adapter_packet_bytes, the 4 quiet character times of --fifo are fifo_quiet_chars, and status 3
// is exit_timeout. At 10 bits a byte, --baud 9600 makes a byte last 10/9600 s, about 1.04 ms, so a
// full data frame of 17 + 512 = 529 bytes takes about 551 ms.
const char* usage_text() {
    // The latency ticks belong to the clock, not to the byte: with --latency 16 a byte that
    // reaches the adapter at 35 ms on that clock is held for 13 ms, until 48, and one that comes
    // at 47 for only 1 ms. The FIFO's quiet time counts from its last byte instead, about 4.2 ms
    // at 9600 bit/s.
    return R"(usage: handheld-sim [options] ROLE [FILE]

A simulated handheld, for trying and testing the tools without hardware. It opens a
pseudo-terminal, prints one line "PTY <slave path>" on standard output (the relay two, side A
first, then side B) and plays the handheld's side of one tool's exchange there. Point the tool at
it with IRDEVICE=<slave path>. The sim sends and echoes nothing until the tool has put the line
in raw mode. Everything else goes to standard error or to the --log file.

Options:
  --link PATH        also make a symlink PATH to the slave (an older symlink there is
                     replaced; it is removed at exit); for the relay, side A
  --link2 PATH       relay: the symlink for side B
  --no-echo          the link does not echo (default: every byte from the PC comes back once)
  --baud N           pace the line at N bit/s, 10 bits a byte, half duplex; 0 or absent:
                     unpaced
  --latency MS       an adapter on the PC's side that holds what reaches the tool (echoes
                     included) and hands it on at every multiple of MS milliseconds of a
                     free-running clock, or at once when it holds 62 bytes (a USB adapter's
                     latency timer); 0 or absent: at once
  --fifo TRIGGER     a UART's receive FIFO on the PC's side instead: it hands on what it holds
                     once it holds TRIGGER bytes, or after 4 quiet character times
  --log FILE         write the frame log to FILE (default: standard error)
  --rx-dump FILE     write every raw byte received from the PC to FILE (relay: from side A)
  --tx-dump FILE     write every byte the handheld sent, echoes excluded (relay: from side B)
  --fault FAULT       inject a fault (repeatable; see below)
  --timeout SECONDS  give up (status 3) when the PC side has been silent this long while the
                     role waits for it, the wait for the tool to come included; default none
  --loop             after a run, once the tool has closed the line, wait for the next tool
                     and run the role again; each run gets a fresh pseudo-terminal, announced
                     by new PTY lines (use --link for a fixed path: it is removed when a run
                     ends and made anew for the next, so wait for it before each tool)
  -h, --help         this text
  --version          the version

)";
}

// The "timeout", "interrupted by signal N" and "line: idle" forms repeat strings in line.cpp, so
// new wording there needs the same change here. Statuses 0 to 4 are exit_ok to exit_closed of
// line.h; pump adds 128 to a signal's number, so SIGINT (2) ends with 130 and SIGTERM (15) with
// 143. TOOLONG shows no sum because such a frame is refused at its length field, before any data.
const char* log_text() {
    // The delimiter "text" is needed: the form "line closed (silent since fault FAULT)" has a
    // closing parenthesis followed at once by a double quote, which would end a plain raw literal
    // there. The newline after the opening parenthesis belongs to the text and gives the blank
    // line above the Log heading.
    return R"text(
Log (one line per event; the last line of a run is its result):
  rx FRAME, tx FRAME   a frame received from the PC, or sent by the handheld:
                         CMD ENQ|ACK|NAK|SYN|CAN   (CMD code=XX for another code)
                         DATA blk=XXXX len=N sum=XXXX, received: then " ok" or " BADSUM",
                           and " BADFIXED=XX.XX.XX.XX" when a fixed byte is wrong
                         DATA blk=XXXX len=N TOOLONG   (a length field over 512)
                         ABORT XX, KIND XX   (an abort byte, a kind byte of no frame)
                         NOISE n=N   (bytes outside any frame), HALF n=N of M (faults
                           close, shortsyn)
                       a sent frame may end in " fault=FAULT,...", " resend" (sent again
                       after a silence), " again" (a SYN for a repeated ENQ, an ACK for a
                       block that came again) or " timeout" (a NAK after a silence where a
                       data frame belonged)
  a>b FRAME, b>a FRAME relay: a frame passed from side A to B, or back
  line: ...            "ready" (the tool configured the line), "closed", "hung up by the
                       handheld"; the relay says "line a:" and "line b:"; paced, before the
                       result: "idle S s waiting for the PC (N times), S s for the handheld
                       (N times)", the time the free line waited for each side's next byte
  fault: ...           a fault that acts without a frame of its own, or never acted
  problem: ...         a fault of the tool that the exchange got past (the run ends with 1)
  note: ...            how the tool took a fault
  result: ...          "ok frames=N bytes=M" (data frames sent or accepted, data bytes of FILE;
                       the relay: "ok a>b=N b>a=M" bytes), possibly followed by
                       " ended by fault FAULT" or " ended by CAN from the tool"; "error: TEXT";
                       "timeout"; "line closed" (or "line closed (silent since fault FAULT)");
                       "interrupted by signal N"

Exit status:
  0      the role completed as a correct peer would expect (receiving roles: the data was
         received and written); also when a fault (abort, close) ended it on purpose
  1      the tool broke the protocol, or the data it sent fails a check
  2      bad command line, or a file or the pseudo-terminal cannot be opened
  3      timeout (--timeout)
  4      the tool closed the line before the role completed
  128+N  ended by signal N (SIGINT, SIGTERM, SIGHUP)
)text";
}

// The numbering in figures: light-send sends 1300 bytes as blocks 1 and 2 with 512 bytes each and
// FFFF with the last 276, but 1024 bytes as 1, 2 and an empty FFFF, because a full frame is not
// marked as the last. In the data phase of backup-send the odd numbers are data and the even ones
// between them the tool's verdicts: data 0001, verdict 0002, data 0003. Its 393216 bytes are 768 x
// 512, and frame n carries 2n - 1, so the 768th carries 1535, which is 05FF.
const char* roles_text() {
    // A tool that closes the line gives status 0 for silent and relay, which have nothing else to
    // wait for, but status 4 for a role it cuts short. A slip that was repaired still counts:
    // after a bad checksum, a NAK and a good second copy the status is 1.
    return R"(Roles (the handheld's side of each tool's exchange):
  light-send FILE       for lightsave: sends FILE in data frames of up to 512 bytes numbered
                        1, 2, ..., the last FFFF (an empty FFFF frame when the size is a
                        multiple of 512, 0 included); no answers; then waits for the tool to
                        close the line
  light-receive FILE    for lightload: receives frames numbered 1, 2, ... (16-bit, wrapping) or
                        FFFF, checks numbers and checksums, writes their data to FILE, ends
                        after FFFF
  option-send FILE      for optionsave: each block announced with ENQ (again after 2.5 s of
                        silence), sent after SYN, sent again after NAK; numbered as light-send
  option-receive FILE   for optionload: answers ENQ with SYN and each data frame with ACK (its
                        data written to FILE) or NAK (bad checksum); ends after FFFF
  backup-send FILE      for backup: the header phase (BFH block 0001, BFE block FFFF), then the
                        data phase: FILE's first 393216 bytes in 768 frames numbered 0001,
                        0003, ..., 05FF (empty frames after the end of a shorter FILE) and the
                        empty end block FFFF; each block ENQ/SYN, data, ACK/NAK, then the tool's
                        verdict (its ENQ, SYN, its one-byte ACK frame numbered one on, ACK)
  restore-receive FILE  for restore: receives both phases as backup does, checks the header
                        blocks, the numbering and every re-sent block, gives each block its
                        verdict, writes the data phase to FILE
  area FILE             for restore and backup, the handheld's data area kept in FILE (which
                        must exist): a restore (the tool announces at once) is taken as by
                        restore-receive and overwrites FILE; a backup (the tool waits) sends
                        FILE as backup-send does; a restore whose tool stays on the line is
                        followed by a backup of what it restored (restore --verify). Any block
                        may be refused once, as a comparison asks for a second copy
  silent                echoes and logs what comes, never sends; ends when the tool closes the
                        line (status 0)
  relay                 two pseudo-terminals, A and B: every byte from one side is echoed to it
                        and passed to the other (so lightload on A talks to lightsave on B);
                        bytes for a side that has not configured its line wait; ends when both
                        sides have closed (status 0). --rx-dump takes A's bytes, --tx-dump B's
Each role checks the tool: anything a correct tool does not send (bytes outside frames, an
abort byte, a frame out of turn or out of sequence, wrong fixed bytes, a length over 512)
ends the run with status 1. Where the exchange can go on (a checksum that fails is answered
NAK; a NAK for an unspoilt frame makes the block go again) it goes on, and the run still ends
with 1. A frame counts as sent once it is written to the pseudo-terminal, so a sending role
may end with 0 although the tool quit before reading its last frames. After the role the line
stays open, echoing, until the tool closes it (at most 5 s).
)";
}

// K is a position, not the number on the frame. In backup-send the two header blocks come first,
// so data frame n is K = n + 2 and carries 2n - 1: K=3 is 0001, K=4 is 0003, K=770 is frame 768
// with 05FF, and K=771 is the empty FFFF block. In light-send K and the block number agree up to
// the last block, which carries FFFF whatever its K.
const char* faults_text() {
    // Similar faults reach different checks in the tool. corrupt keeps the old checksum, so the
    // sum fails. swap turns 10 20 into 20 10 and the sum stays 0030, so only comparing the
    // contents shows it; the two bytes must be unlike or nothing would change. longlen has a
    // correct checksum, so the length alone is wrong. drop announces 512 bytes but sends 511, so a
    // reader that counts takes the low checksum byte as data and is still one byte short.
    return R"(Faults (--fault FAULT, repeatable). K is the 1-based index of a block in the role's
order; for backup-send, restore-receive and area 1 is the BFH block, 2 the BFE block, 3 the
first block of the data phase (number 0001), 770 the last numbered one (05FF), 771 the end
block.
Each fault acts once, on the first sending or answering of its block.
 Data frames the handheld sends (light-send, option-send, backup-send):
  badsum=K        block K carries a wrong checksum (the sum plus one)
  badnum=K        block K carries a wrong block number (the right one plus one)
  longlen=K       block K has the length field 600 and 600 data bytes (a correct checksum)
  corrupt=K       one data byte of block K flipped, the original checksum kept
  drop=K          one data byte of block K left out, the length field unchanged
  dup=K           block K is sent twice (with its whole exchange)
  empty=K         an empty frame, numbered in sequence, goes before block K (backup-send: K>=3)
  swap=K          two unlike data bytes of block K swapped in its first frame: its checksum
                  still matches (area: in a restore, block K is kept so; else in a backup)
  firstffff       the first block carries FFFF and is the last one sent (backup-send: the
                  BFH block carries FFFF and ends the header phase; the data phase follows)
 Data frames and the handheld's answers (also option-receive, restore-receive, where they act
 on the handheld's answer to block K's announcement):
  noise=K         a few non-zero bytes and broken preambles go before block K (or its SYN)
  stray=K         a stray ACK command frame goes before block K; in option-receive and
                  restore-receive it replaces the first SYN of block K
  abort=K         a preamble and the abort byte go instead of block K (or its SYN); the role ends
  abortbyte=FE    the abort byte to use: FA (default) or FE
  silence=K       nothing more is sent from block K on; the line stays open and echoing
                  until the tool closes it (status 4) or the time-out (status 3)
  close=K         half of block K is sent, then the line is closed and the sim exits
                  (option-receive, restore-receive: instead of answering data frame K;
                  light-receive: once data frame K has come)
 Answers the handheld gives:
  nak=K           data frame K is answered NAK once (option-receive, restore-receive)
  nakn=K:N        data frame K is answered NAK N times
  mute=K[:N]      the first (N) ENQ of block K go unanswered (option-receive, restore-receive;
                  backup-send: the tool's verdict announcement)
  can=K           a CAN frame instead of block K's first ENQ (option-send, backup-send) or
                  instead of its first SYN (option-receive, restore-receive)
  verdict-nak=K[:N]  backup-send: the tool's verdict frame for block K is answered NAK once
                  (N times)
  verdict=K:BYTE  restore-receive: block K's first verdict byte is BYTE (hex) instead of ACK
  verdict-badsum=K  restore-receive: block K's first verdict frame has a bad checksum
  verdict-empty=K restore-receive: block K's first verdict frame has no data bytes
  badheader=OFF   backup-send: byte OFF (0 to 27) of the BFH block is flipped
  straydata=K:LEN a data frame with LEN data bytes (0 to 600) replaces the first SYN that
                  answers block K's announcement (option-receive, restore-receive;
                  backup-send: the answer to the tool's verdict ENQ of block K); the role
                  then goes on as usual
  shortsyn=K      that SYN is cut short after its kind byte (the preamble and 82 only),
                  then a whole SYN follows
  late=K          that SYN is held back until the tool sends its ENQ again (after its
                  receive time-out), so that it crosses the resend on the line
  burst=K:N       N noise bytes (1 to 64, none forming a preamble) right after the
                  handheld's last frame of block K (option-receive: its ACK;
                  restore-receive: its verdict frame; backup-send: its ACK of the verdict;
                  light-send, option-send: the data frame), before the tool's next command
  verdict-kind=K  restore-receive: block K's first verdict frame has the kind byte 80
  verdict-fixed=K restore-receive: block K's first verdict frame has 11 at offset 7
  verdict-long=K:LEN  restore-receive: block K's first verdict frame has the length field
                  LEN (513 to 600) and that many data bytes, ACK first, a correct checksum
  synonce         an answering role (option-receive, restore-receive; backup-send for the
                  verdict) answers the first ENQ of an announcement with SYN and passes
                  over repeated ones while it waits for the data frame, as optionsave does.
                  Without it every ENQ is answered with SYN, repeated ones included
 Any role:
  noecho-after=N  the link stops echoing after N bytes from the PC
  garble=N[:SEED] every byte that crosses the line, either way (the tool's bytes as the sim
                  takes them, their echoes, the handheld's bytes), is replaced by another
                  value with probability 1/N (N >= 2), drawn from generators seeded with
                  SEED (default 1), one for each way; each change is logged, and a count
                  before the result. The roles then judge the run by the data (the file
                  written, the frames accepted), not by line noise, and recover where they
                  wait for the tool: after 2.5 s of silence a receiving role answers NAK
                  to a data frame that has not come (or repeats its last answer), a sending
                  role announces again (and sends its data frame after three unanswered
                  ENQs), restore-receive sends its verdict again; 20 such silences before a
                  block goes through end the run (status 1). A block that comes again after
                  its ACK is acknowledged again, not written twice. Not for relay
  mangle=N[:SEED] as garble, but a byte met is changed, lost, or followed by an added random
                  byte, a third of the time each (given with garble, garble is taken)
A fault that does not apply to the role is refused (exit status 2).
)";
}

// The order of the steps matters. The PTY line can be thrown away because --link gives the tool a
// fixed path, and the until loop is there because optionload would find no device before that link
// exists. wait $! holds cmp back until the sim has ended and copy.opt is complete.
const char* example_text() {
    // Being raw, the literal keeps the backslashes of \n and \032 for the shell's printf, which
    // makes a newline and byte 26 of them (octal 032 is 3 x 8 + 2). In an ordinary literal the
    // compiler would convert them and break the command in two.
    return R"(
Example, in one terminal (the frame log in a file, the tool started once the link is there):
    printf 'hello, handheld\n\032' >notes.opt
    handheld-sim --log sim.log --link /tmp/hh option-receive copy.opt >/dev/null &
    until [ -e /tmp/hh ]; do sleep 0.1; done
    IRDEVICE=/tmp/hh optionload notes.opt
    wait $!
    cmp notes.opt copy.opt
More in handheld-sim(1), a backup and a restore among them.
)";
}

}  // namespace

// fputs adds no newline, so the gaps come from the pieces: usage_text ends with a blank line,
// log_text and example_text begin with one. It also takes the text as it is, so a percent sign
// added to the help needs no doubling.
void print_usage(FILE* out) {
    std::fputs(usage_text(), out);
    std::fputs(roles_text(), out);
    // roles_text ends with a single newline and faults_text begins without one, so this gap has to
    // be written here; otherwise the Faults heading would follow straight on the last line about
    // roles.
    std::fputs("\n", out);
    std::fputs(faults_text(), out);
    std::fputs(log_text(), out);
    std::fputs(example_text(), out);
}

// The version is typed into the string, so a new number is entered here by hand. The \n in the
// literal is what ends the line.
void print_version(FILE* out) {
    std::fputs("Ombrix Handheld-Sim Ver 1.01 (C) 2026 the Ombrix tools developers\n", out);
}
