// The stored form of a filter expression, as an access-rule record carries it: what the policy
// service writes and the expression loader reads.
//
// Read-only constants: any IRQL; plain C++ as well.
#pragma once

#include "km/types.h"

// ---- The stored tree: all integers little-endian, no alignment.
//
//   u32 magic, u32 N nodes, u32 D value-stack capacity (at most N), u32 x N
//   node offsets (counted from the start of the node area), then the node area.
//
// A node: s8 kind, s8 operator id, u16 x 3 child node indices (0 = none, so the root, node 0, is nobody's
// child), u16 L, then L bytes of constant image (a LangValue body: header and data; max(capacity + 16, 20)
// bytes, L at least that), L = 0 for none.
constexpr ULONG kLangTreeMagic = 0x30746556;  // "Vet0"
constexpr ULONG kLangTreeHeaderSize = 12;
constexpr ULONG kLangNodeFixedSize = 10;
constexpr ULONG kLangNodeChildren = 3;
constexpr ULONG kLangConstantMinImage = 20;

// The operator of a node, by its stored id.
enum LangOperatorId : LONG {
  LangOpNone = 0,
  LangOpReserved = 1,
  LangOpConst = 2,
  LangOpConvert = 3,
  LangOpVariable = 4,
  LangOpCall = 5,
  LangOpAdd = 6,
  LangOpSub = 7,
  LangOpNeg = 8,
  LangOpMul = 9,
  LangOpDiv = 10,
  LangOpMod = 11,
  LangOpCond = 12,
  LangOpOr = 13,
  LangOpAnd = 14,
  LangOpNot = 15,
  LangOpBitOr = 16,
  LangOpBitXor = 17,
  LangOpBitAnd = 18,
  LangOpBitNot = 19,
  LangOpEq = 20,
  LangOpNe = 21,
  LangOpGt = 22,
  LangOpGe = 23,
  LangOpLt = 24,
  LangOpLe = 25,
  LangOpShr = 26,
  LangOpShl = 27,
};
constexpr LONG kLangOperatorCount = 28;
