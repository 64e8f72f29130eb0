// What a thread keeps between calls: the buffers that hot paths reuse per
// thread, and for each the size beyond which it is let go after use.
//
//   thread_local std::string text;
//   text.clear();
//   ...                                   // written, then copied out
//   if (text.capacity() > kKeptRequestBytes) std::string().swap(text);
//
// A kept buffer means the next call writes into memory already touched. On
// the virtual machines the engine is measured on, the first touch of a
// fresh 4 KiB page costs about 25 us (bench/RESULTS.md, "What these
// machines do to memory"), far more than writing the bytes it holds, so for
// large texts reuse is most of the saving. Keeping every buffer at the
// largest size a thread ever needed would hold that memory for the thread's
// whole life, though, and the engine is used from many threads (a host's
// receivers, each thread that calls execute); so each buffer is kept up to
// what its ordinary use needs, with room to spare, and a rare larger one is
// freed after its call. All of it goes when the thread ends.
//
// The limits, one per buffer; the README's row "memory kept between calls"
// states them for users.
#pragma once

#include <cstddef>

namespace zarnic {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// The response document that execute writes (module/schema_engine.cpp).
// The largest and most valuable to keep: a document of many large tool
// answers lands in warm memory (bench/RESULTS.md, "Measurements behind
// constants": "the kept document buffer"), and a `search` listing of a
// large catalogue fits too. Few threads execute at once, so a large limit costs
// little.
inline constexpr std::size_t kKeptDocumentBytes = 16 * kMiB;

// The text of one bridge request that receive_tool_call hands to the host
// (module/schema_engine.cpp). Requests carry one call's arguments and are
// small; a host may receive on many threads, so each keeps only a little.
inline constexpr std::size_t kKeptRequestBytes = 64 * kKiB;

// The arena chunks that read trees live in (json/json_arena.h). A read
// tree takes about twice its text, so this holds the tree of a
// 10,000-tool catalogue (2.2 MB) or of many tool answers at once.
inline constexpr std::size_t kKeptReadTreeBytes = 8 * kMiB;

// The JSON writer's buffer (json/json_writer.cpp): request texts, rewritten
// answers and catalogue listings pass through it whole, so it matches the
// read trees' limit.
inline constexpr std::size_t kKeptWriteBufferBytes = 8 * kMiB;

// Each of the JSON reader's stacks and its decoding buffer
// (json/json_reader.cpp). They hold the entries of the containers still
// open and one decoded string: 1 MiB is 65,536 open array elements or
// 32,768 open object members, more than a catalogue's tool array holds.
inline constexpr std::size_t kKeptReadStackBytes = 1 * kMiB;

// The stub result text of a detached tool field
// (execution/response_documents.cpp): a server and tool name in a fixed
// sentence. A rare huge name is not kept.
inline constexpr std::size_t kKeptStubTextBytes = 4 * kKiB;

}  // namespace zarnic
