// The SMB contexts' keyed lists against std::unordered_map: registering, looking up and removing
// N request contexts (a connection's Requests, keyed by MessageId) and N open pipes (a tree's
// Files, keyed by both halves of the FileId), N = 10, 10^3 and 10^4.
//
// The contexts live in plain linked lists walked from the head: a look-up costs a walk to the
// key, so N look-ups cost N^2 / 2 steps, and registering a pipe looks its key up first (an older
// pipe with the key is substituted). Registering a request only appends it, and a removal unlinks
// the context's own link. The reported time is the contexts' (manual time per batch of N); the same
// work on an std::unordered_map over the same keys, holding the same pointers, is timed in the same
// iteration, and "ratio_to_unordered_map" is the contexts' time / the map's. Every list operation
// takes the list's recursive spin lock; the map has no lock.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <unordered_map>
#include <vector>

#include "batch_compare.h"
#include "bench_modules.h"
#include "km/status.h"
#include "smb2_contexts.h"

namespace {

struct FileIdHash {
  size_t operator()(const Smb2FileId& id) const {
    return std::hash<ULONG64>()(id.Persistent) ^ (std::hash<ULONG64>()(id.Volatile) * 0x9E3779B97F4A7C15ull);
  }
};
struct FileIdEqual {
  bool operator()(const Smb2FileId& a, const Smb2FileId& b) const {
    return a.Persistent == b.Persistent && a.Volatile == b.Volatile;
  }
};

Smb2FileId pipe_id(size_t i) { return {0x1000 + i, 0xFFFF0000 + i}; }

// A connection with one session and one tree, and N created contexts of one kind that the
// benchmark holds; whether they are registered is up to each step.
class Contexts {
 public:
  Contexts(size_t count, bool pipes) : pipes_(pipes) {
    ok_ = NT_SUCCESS(Smb2Ctx_ConnCtx_Create(&stream_, &conn_)) && NT_SUCCESS(Smb2Ctx_SessionCtx_Create(conn_, &session_)) &&
          NT_SUCCESS(Smb2Ctx_SessionCtx_Register(session_, 1)) && NT_SUCCESS(Smb2Ctx_TreeCtx_Create(session_, &tree_)) &&
          NT_SUCCESS(Smb2Ctx_TreeCtx_Register(tree_, 1));
    for (size_t i = 0; ok_ && i < count; ++i) {
      PVOID ctx = nullptr;
      ok_ = pipes ? NT_SUCCESS(Smb2Ctx_FileCtx_Create(tree_, reinterpret_cast<Smb2FileCtx**>(&ctx)))
                  : NT_SUCCESS(Smb2Ctx_ReqCtx_Create(conn_, reinterpret_cast<Smb2ReqCtx**>(&ctx)));
      if (ok_) contexts_.push_back(ctx);
    }
  }
  ~Contexts() {
    for (PVOID ctx : contexts_) obj_release(ctx);
    obj_release(tree_);
    obj_release(session_);
    obj_release(conn_);
  }
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;

  bool ok() const { return ok_; }
  size_t size() const { return contexts_.size(); }
  PVOID at(size_t i) const { return contexts_[i]; }

  bool register_one(size_t i) {
    if (!pipes_) return NT_SUCCESS(Smb2Ctx_ReqCtx_Register(static_cast<Smb2ReqCtx*>(contexts_[i]), i));
    const Smb2FileId id = pipe_id(i);
    return NT_SUCCESS(Smb2Ctx_FileCtx_Register(static_cast<Smb2FileCtx*>(contexts_[i]), &id));
  }
  bool look_up(size_t i) {
    PVOID found = nullptr;
    NTSTATUS status;
    if (pipes_) {
      const Smb2FileId id = pipe_id(i);
      status = Smb2Ctx_FileCtx_Lookup(tree_, &id, reinterpret_cast<Smb2FileCtx**>(&found));
    } else {
      status = Smb2Ctx_ReqCtx_Lookup(conn_, i, reinterpret_cast<Smb2ReqCtx**>(&found));
    }
    obj_release(found);
    return NT_SUCCESS(status) && found == contexts_[i];
  }
  bool remove_one(size_t i) {
    return NT_SUCCESS(pipes_ ? Smb2Ctx_FileCtx_Remove(static_cast<Smb2FileCtx*>(contexts_[i]))
                             : Smb2Ctx_ReqCtx_Remove(static_cast<Smb2ReqCtx*>(contexts_[i])));
  }
  bool register_all() {
    bool all = true;
    for (size_t i = 0; i < contexts_.size(); ++i) all = register_one(i) && all;
    return all;
  }
  bool remove_all() {
    bool all = true;
    for (size_t i = 0; i < contexts_.size(); ++i) all = remove_one(i) && all;
    return all;
  }

 private:
  bool pipes_;
  bool ok_ = false;
  FFStream stream_{};
  Smb2ConnCtx* conn_ = nullptr;
  Smb2SessionCtx* session_ = nullptr;
  Smb2TreeCtx* tree_ = nullptr;
  std::vector<PVOID> contexts_;
};

// The map over the same keys: MessageIds for requests, FileIds for pipes.
struct Reference {
  std::unordered_map<ULONG64, PVOID> requests;
  std::unordered_map<Smb2FileId, PVOID, FileIdHash, FileIdEqual> pipes;
  bool for_pipes;

  void insert(size_t i, PVOID ctx) {
    if (for_pipes) {
      pipes.emplace(pipe_id(i), ctx);
    } else {
      requests.emplace(i, ctx);
    }
  }
  bool find(size_t i, PVOID ctx) const {
    if (for_pipes) {
      const auto found = pipes.find(pipe_id(i));
      return found != pipes.end() && found->second == ctx;
    }
    const auto found = requests.find(i);
    return found != requests.end() && found->second == ctx;
  }
  void erase(size_t i) {
    if (for_pipes) {
      pipes.erase(pipe_id(i));
    } else {
      requests.erase(i);
    }
  }
  void clear() {
    pipes.clear();
    requests.clear();
  }
};

enum class Step { kRegister, kLookUp, kRemove };

void run(benchmark::State& state, bool pipes, Step step) {
  Contexts contexts(static_cast<size_t>(state.range(0)), pipes);
  if (!contexts.ok()) {
    state.SkipWithError("the contexts could not be made");
    return;
  }
  Reference map{{}, {}, pipes};
  const size_t n = contexts.size();
  bool all = true;
  const auto fill_map = [&] {
    map.clear();
    for (size_t i = 0; i < n; ++i) map.insert(i, contexts.at(i));
  };
  bool registered = false;
  const auto register_all = [&] {
    all = contexts.register_all() && all;
    registered = true;
  };
  const auto remove_all = [&] {
    if (registered) all = contexts.remove_all() && all;
    registered = false;
  };
  switch (step) {
    case Step::kRegister:
      bench_support::compare_prepared_batches(
          state, static_cast<int>(n), "contexts", "unordered_map", remove_all, register_all, [&] { map.clear(); },
          [&] {
            for (size_t i = 0; i < n; ++i) map.insert(i, contexts.at(i));
          });
      break;
    case Step::kLookUp:
      register_all();
      fill_map();
      bench_support::compare_batches(
          state, static_cast<int>(n), "contexts", "unordered_map",
          [&] {
            for (size_t i = 0; i < n; ++i) all = contexts.look_up(i) && all;
          },
          [&] {
            for (size_t i = 0; i < n; ++i) all = map.find(i, contexts.at(i)) && all;
          });
      break;
    case Step::kRemove:
      bench_support::compare_prepared_batches(state, static_cast<int>(n), "contexts", "unordered_map", register_all,
                                              remove_all, fill_map, [&] {
                                                for (size_t i = 0; i < n; ++i) map.erase(i);
                                              });
      break;
  }
  remove_all();
  if (!all) state.SkipWithError("an operation failed or found another context");
}

void BM_RequestsRegister(benchmark::State& state) { run(state, false, Step::kRegister); }
void BM_RequestsLookUp(benchmark::State& state) { run(state, false, Step::kLookUp); }
void BM_RequestsRemove(benchmark::State& state) { run(state, false, Step::kRemove); }
void BM_PipesRegister(benchmark::State& state) { run(state, true, Step::kRegister); }
void BM_PipesLookUp(benchmark::State& state) { run(state, true, Step::kLookUp); }
void BM_PipesRemove(benchmark::State& state) { run(state, true, Step::kRemove); }

#define SMB_CONTEXTS_SIZES ArgName("contexts")->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime()
BENCHMARK(BM_RequestsRegister)->SMB_CONTEXTS_SIZES;
BENCHMARK(BM_RequestsLookUp)->SMB_CONTEXTS_SIZES;
BENCHMARK(BM_RequestsRemove)->SMB_CONTEXTS_SIZES;
BENCHMARK(BM_PipesRegister)->SMB_CONTEXTS_SIZES;
BENCHMARK(BM_PipesLookUp)->SMB_CONTEXTS_SIZES;
BENCHMARK(BM_PipesRemove)->SMB_CONTEXTS_SIZES;

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_memory_module(argc, argv, {"tbWp", "tbol", "tr2c", "tr2s", "tr2t", "tr2f", "tr2r"});
}
