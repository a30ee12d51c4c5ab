// GDI objects, device contexts and the system palette of the emulated 8-bit
// display.
#include "w31/gdi.h"

#include <cstring>
#include <map>
#include <mutex>

#include "gdi/gdi_internal.h"
#include "kernel/hooks_internal.h"

namespace w31::gdi {

// The first ten entries go to system slots 0 to 9 and the last ten to 246 to 255, so index 10
// lands in slot 246 and index 19, white, in 255. The default palette holds the same 20 in this
// order.
const PALETTEENTRY kStaticColours[20] = {
    {0x00, 0x00, 0x00, 0}, {0x80, 0x00, 0x00, 0}, {0x00, 0x80, 0x00, 0}, {0x80, 0x80, 0x00, 0},
    {0x00, 0x00, 0x80, 0}, {0x80, 0x00, 0x80, 0}, {0x00, 0x80, 0x80, 0}, {0xC0, 0xC0, 0xC0, 0},
    {0xC0, 0xDC, 0xC0, 0}, {0xA6, 0xCA, 0xF0, 0},  // money green, sky blue
    {0xFF, 0xFB, 0xF0, 0}, {0xA0, 0xA0, 0xA4, 0},  // cream, medium grey
    {0x80, 0x80, 0x80, 0}, {0xFF, 0x00, 0x00, 0}, {0x00, 0xFF, 0x00, 0}, {0xFF, 0xFF, 0x00, 0},
    {0x00, 0x00, 0xFF, 0}, {0xFF, 0x00, 0xFF, 0}, {0x00, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0xFF, 0},
};

namespace {

enum class Kind { Palette, Brush, Bitmap, DC };
enum class DcKind { Screen, Window, Memory };

// One record serves for every kind of object. kind tells which group of fields has meaning; the
// rest keep their defaults. A stock object survives DeleteObject and is left out of LiveObjects.
struct Object {
  Kind kind = Kind::Palette;
  bool stock = false;
  // Palette
  std::vector<PALETTEENTRY> entries;
  std::vector<uint8_t> mapping;  // entry -> system slot, after realization
  // Brush
  PALETTEENTRY colour{};
  // Bitmap
  HGLOBAL memory = 0;
  FarPtr<uint8_t> bits;
  BITMAPINFO256 info{};
  int width = 0, height = 0, stride = 0;
  // DC
  DcKind dcKind = DcKind::Screen;
  Target target;  // a window DC's pixels, as USER gave them
  HPALETTE palette = 0;
  HBITMAP bitmap = 0;
};

Object Make(Kind kind) {
  Object o;
  o.kind = kind;
  return o;
}

struct State {
  // Recursive, because exported calls use one another while holding it: RealizePalette calls
  // NearestSlot, which locks again.
  std::recursive_mutex lock;
  std::map<uint16_t, Object> objects;
  uint16_t next = 0x2002;
  PALETTEENTRY system[256];
  DisplaySettings settings;
  HGDIOBJ whiteBrush = 0, blackBrush = 0, defaultPalette = 0, stockBitmap = 0;
  void (*onChange)() = nullptr;
};

State& S() {
  // Allocated once and never destroyed, so calls made while the process exits still find the lock
  // and the objects.
  static State* s = new State;
  return *s;
}

// Stores the object under the next free handle. Handles start at 0x2002 and go up in twos, and one
// still in the map is skipped, so two live objects never share a number.
uint16_t Add(Object o) {
  State& s = S();
  uint16_t h;
  do {
    h = s.next;
    s.next = static_cast<uint16_t>(s.next + 2 < 0x2002 ? 0x2002 : s.next + 2);
  } while (s.objects.count(h));
  s.objects.emplace(h, std::move(o));
  return h;
}

// All kinds share one handle space, so the kind is checked too: a palette handle passed as a DC
// gives null. The pointer stays good while other objects are added, since map nodes don't move,
// but not once its own object is erased.
Object* Get(uint16_t h, Kind kind) {
  auto it = S().objects.find(h);
  return it != S().objects.end() && it->second.kind == kind ? &it->second : nullptr;
}

void InitLocked() {
  State& s = S();
  // whiteBrush doubles as the mark that setup is done; ResetDisplay zeroes it to make this run
  // again.
  if (s.whiteBrush) return;
  for (auto& e : s.system) e = PALETTEENTRY{0, 0, 0, 0};
  for (int i = 0; i < 10; ++i) {
    s.system[i] = kStaticColours[i];
    s.system[246 + i] = kStaticColours[10 + i];
  }
  Object white = Make(Kind::Brush);
  white.stock = true;
  white.colour = {255, 255, 255, 0};
  s.whiteBrush = Add(white);
  Object black = Make(Kind::Brush);
  black.stock = true;
  s.blackBrush = Add(black);
  Object pal = Make(Kind::Palette);
  pal.stock = true;
  pal.entries.assign(kStaticColours, kStaticColours + 20);
  s.defaultPalette = Add(pal);
  Object bmp = Make(Kind::Bitmap);
  bmp.stock = true;
  s.stockBitmap = Add(bmp);  // the 1 x 1 bitmap a new memory DC holds
}

// Every entry point that touches the state opens with one of these. The guard is a member, so it
// is taken before the constructor's body runs, and the first call of all does the setup under the
// lock.
struct Locked {
  std::lock_guard<std::recursive_mutex> g{S().lock};
  Locked() { InitLocked(); }
};

// The callback runs with the lock still held. On the same thread it may call back into GDI, for
// instance to read the new palette.
void Changed() {
  if (S().onChange) S().onChange();
}

int Distance(const PALETTEENTRY& a, uint8_t r, uint8_t g, uint8_t b) {
  const int dr = a.peRed - r, dg = a.peGreen - g, db = a.peBlue - b;
  return dr * dr + dg * dg + db * db;
}

}  // namespace

uint8_t NearestSlot(uint8_t r, uint8_t g, uint8_t b) {
  Locked l;
  int best = 0, bestDistance = 1 << 30;
  for (int i = 0; i < 256; ++i) {
    const int d = Distance(S().system[i], r, g, b);
    // Strictly less, so among equally near colours the lowest slot wins.
    if (d < bestDistance) best = i, bestDistance = d;
  }
  return static_cast<uint8_t>(best);
}

void SetDisplaySettings(const DisplaySettings& s) {
  Locked l;
  S().settings = s;
}
DisplaySettings GetDisplaySettings() {
  Locked l;
  return S().settings;
}
void GetSystemPalette(PALETTEENTRY out[256]) {
  Locked l;
  std::memcpy(out, S().system, sizeof S().system);
}
void SetSystemPalette(const PALETTEENTRY in[256]) {
  Locked l;
  std::memcpy(S().system, in, sizeof S().system);
}

void ResetDisplay() {
  Locked l;
  // The bitmaps' memory must go before the map is cleared, since the handles to it are kept only
  // there.
  for (auto& [h, o] : S().objects)
    if (o.kind == Kind::Bitmap && o.memory) GlobalFree(o.memory);
  S().objects.clear();
  // Handle numbers carry on from where they were, so stock handles fetched before the reset must
  // be fetched again. The palette change callback stays registered.
  S().whiteBrush = 0;
  S().settings = DisplaySettings{};
  InitLocked();
}

void OnSystemPaletteChange(void (*fn)()) {
  Locked l;
  S().onChange = fn;
}

size_t LiveObjects() {
  Locked l;
  size_t n = 0;
  for (auto& [h, o] : S().objects) n += !o.stock;
  return n;
}

HDC CreateWindowDC(const Target& pixels) {
  Locked l;
  Object dc = Make(Kind::DC);
  dc.dcKind = DcKind::Window;
  dc.target = pixels;
  dc.palette = S().defaultPalette;
  return Add(dc);
}

void ForgetTarget(const uint8_t* pixels) {
  Locked l;
  for (auto& [h, o] : S().objects)
    if (o.kind == Kind::DC && o.dcKind == DcKind::Window && o.target.pixels == pixels) o.target = Target{};
}

HDC CreateScreenDC() {
  Locked l;
  Object dc = Make(Kind::DC);
  dc.dcKind = DcKind::Screen;
  dc.palette = S().defaultPalette;
  return Add(dc);
}

// Erases whatever the handle names, without a check of its kind or a trace entry; DeleteDC is the
// checked call, for memory DCs only.
void FreeDC(HDC dc) {
  Locked l;
  S().objects.erase(dc);
}

HDC CreateMemoryDC() {
  Locked l;
  Object dc = Make(Kind::DC);
  dc.dcKind = DcKind::Memory;
  dc.palette = S().defaultPalette;
  dc.bitmap = S().stockBitmap;
  return Add(dc);
}

HBITMAP CreateDibSection(const BITMAPINFO256* info, FarPtr<uint8_t>* bits) {
  Locked l;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biBitCount != 8 || h.biCompression != BI_RGB)
    return 0;
  // Widened to 64 bits before the sign is turned, so even the lowest 32-bit height negates without
  // overflow. A negative height means the top row comes first.
  const int64_t w = h.biWidth, ht = h.biHeight < 0 ? -int64_t{h.biHeight} : h.biHeight;
  // 32764 is the largest multiple of 4 that a signed 16-bit number holds, so the rounded stride
  // fits in one as well.
  if (w <= 0 || w > 32764 || ht == 0 || ht > 32767) return 0;
  // Rows are padded to 4 bytes: a width of 5 gives a stride of 8, a width of 8 stays 8.
  const int stride = static_cast<int>((w + 3) / 4 * 4);
  const uint64_t size = uint64_t(stride) * ht;
  if (size > 0x7FFFFFFF) return 0;
  Object bmp = Make(Kind::Bitmap);
  bmp.memory = GlobalAlloc(GHND, static_cast<uint32_t>(size));
  if (!bmp.memory) return 0;
  // The lock is kept for the bitmap's whole life, as the far pointer is handed to the caller and
  // used again by DcTarget.
  bmp.bits = FarPtr<uint8_t>(GlobalLock(bmp.memory));
  bmp.info = *info;
  bmp.width = static_cast<int>(w);
  bmp.height = static_cast<int>(ht);
  bmp.stride = stride;
  *bits = bmp.bits;
  return Add(bmp);
}

bool IsMemoryDC(HDC dc) {
  Locked l;
  Object* d = Get(dc, Kind::DC);
  return d && d->dcKind == DcKind::Memory;
}

bool DcTarget(HDC dc, Target* out) {
  Locked l;
  Object* d = Get(dc, Kind::DC);
  if (!d) return false;
  if (d->dcKind == DcKind::Window) {
    if (!d->target.pixels) return false;  // its window is gone
    *out = d->target;
    return true;
  }
  if (d->dcKind == DcKind::Memory) {
    Object* b = Get(d->bitmap, Kind::Bitmap);
    // The stock bitmap has no memory, so a new memory DC has no target until a real bitmap is
    // selected. A DC whose bitmap was deleted ends here too.
    if (!b || !b->memory) return false;
    *out = Target{ResolveFar(b->bits, uint32_t(b->stride) * b->height),
                  b->width,
                  b->height,
                  b->stride,
                  b->info.bmiHeader.biHeight > 0,
                  b->info.bmiColors};
    return true;
  }
  return false;
}

const char* StockName(HGDIOBJ h) {
  if (h == S().whiteBrush) return "WHITE_BRUSH";
  if (h == S().defaultPalette) return "DEFAULT_PALETTE";
  return nullptr;
}

}  // namespace w31::gdi

using namespace w31::gdi;
namespace trace = w31::trace;
namespace fault = w31::fault;

HPALETTE CreatePalette(const LOGPALETTE* lp) {
  Locked l;
  trace::Emit("GDI", "CreatePalette(%u entries)", lp ? lp->palNumEntries : 0);
  if (!lp || lp->palVersion != 0x300 || lp->palNumEntries == 0 || lp->palNumEntries > 256) return 0;
  if (fault::Take("CreatePalette")) return 0;
  Object p = Make(Kind::Palette);
  // The entries are copied, so the caller may free or change its LOGPALETTE afterwards.
  p.entries.assign(lp->palPalEntry, lp->palPalEntry + lp->palNumEntries);
  return Add(p);
}

// Only notes the palette in the DC; the system palette doesn't change until RealizePalette. The
// old handle is returned so that the caller can put it back.
HPALETTE SelectPalette(HDC dc, HPALETTE pal, BOOL16 forceBackground) {
  Locked l;
  trace::Emit("GDI", "SelectPalette(0x%04X, 0x%04X, %d)", dc, pal, forceBackground);
  Object* d = Get(dc, Kind::DC);
  if (!d || !Get(pal, Kind::Palette)) return 0;
  const HPALETTE old = d->palette;
  d->palette = pal;
  return old;
}

// Maps each entry to a system slot, in order. With static colours on, take black, then (10,20,30)
// twice, without flags: black matches slot 0, the first (10,20,30) takes slot 10 and the second
// shares it. With PC_NOCOLLAPSE the second would take slot 11 instead.
uint16_t RealizePalette(HDC dc) {
  Locked l;
  trace::Emit("GDI", "RealizePalette(0x%04X)", dc);
  Object* d = Get(dc, Kind::DC);
  if (!d) return 0;
  Object* p = Get(d->palette, Kind::Palette);
  // The default palette's colours are already in the static slots, so there is nothing to place.
  if (!p || p->stock) return 0;
  State& s = S();
  // In the foreground the palette gets every free slot: 10..245, or 1..254
  // when the static colours are off.
  const bool nostatic = s.settings.paletteUse == SYSPAL_NOSTATIC;
  const int firstFree = nostatic ? 1 : 10;
  const int lastFree = nostatic ? 254 : 245;
  int nextFree = firstFree;
  // Starts empty on each call, so colours left in the free slots by an earlier palette are never
  // matched, only overwritten.
  std::vector<bool> assigned(256, false);
  p->mapping.assign(p->entries.size(), 0);
  uint16_t changed = 0;
  for (size_t i = 0; i < p->entries.size(); ++i) {
    const PALETTEENTRY& e = p->entries[i];
    int slot = -1;
    if (e.peFlags & PC_EXPLICIT) {
      // An explicit entry names a slot, not a colour. Only the low byte counts, and the slot is
      // neither changed nor marked as assigned.
      slot = (e.peRed | (e.peGreen << 8)) & 0xFF;
    } else if (!(e.peFlags & (PC_NOCOLLAPSE | PC_RESERVED))) {
      // An exact match among the static colours and the slots given so far.
      for (int k = 0; k < 256 && slot < 0; ++k) {
        const bool usable = k < firstFree || k > lastFree || assigned[k];
        if (usable && Distance(s.system[k], e.peRed, e.peGreen, e.peBlue) == 0) slot = k;
      }
    }
    if (slot < 0 && nextFree <= lastFree) {
      slot = nextFree++;
      assigned[slot] = true;
      const PALETTEENTRY was = s.system[slot];
      s.system[slot] = PALETTEENTRY{e.peRed, e.peGreen, e.peBlue, 0};
      // Counts only slots whose content differs, so realizing the same palette twice in a row
      // returns 0 the second time and calls no callback.
      changed += std::memcmp(&was, &s.system[slot], sizeof was) != 0;
    }
    // The free slots have run out, 236 of them with static colours on or 254 without; the entry
    // settles for the nearest colour, whatever its flags.
    if (slot < 0) slot = NearestSlot(e.peRed, e.peGreen, e.peBlue);
    p->mapping[i] = static_cast<uint8_t>(slot);
  }
  if (changed) Changed();
  return changed;
}

BOOL16 DeleteObject(HGDIOBJ obj) {
  Locked l;
  if (const char* stock = StockName(obj))
    trace::Emit("GDI", "DeleteObject(%s)", stock);
  else
    trace::Emit("GDI", "DeleteObject(0x%04X)", obj);
  auto it = S().objects.find(obj);
  if (it == S().objects.end() || it->second.kind == Kind::DC) return 0;
  // Reports success but keeps the object, since the stock handles are shared by all callers.
  if (it->second.stock) return 1;
  if (it->second.kind == Kind::Bitmap && it->second.memory) GlobalFree(it->second.memory);
  S().objects.erase(it);
  return 1;
}

// Only a bitmap into a memory DC is accepted; all else returns 0. The first selection returns the
// stock bitmap, which the caller can later select back.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj) {
  Locked l;
  trace::Emit("GDI", "SelectObject(0x%04X, 0x%04X)", dc, obj);
  Object* d = Get(dc, Kind::DC);
  if (!d) return 0;
  if (Get(obj, Kind::Bitmap) && d->dcKind == DcKind::Memory) {
    const HBITMAP old = d->bitmap;
    d->bitmap = obj;
    return old;
  }
  return 0;
}

BOOL16 DeleteDC(HDC dc) {
  Locked l;
  trace::Emit("GDI", "DeleteDC(0x%04X)", dc);
  Object* d = Get(dc, Kind::DC);
  if (!d || d->dcKind != DcKind::Memory) return 0;
  // The selected bitmap isn't deleted with the DC; its owner still has to call DeleteObject.
  S().objects.erase(dc);
  return 1;
}

HGDIOBJ GetStockObject(int16_t which) {
  Locked l;
  trace::Emit("GDI", "GetStockObject(%d)", which);
  switch (which) {
    case WHITE_BRUSH: return S().whiteBrush;
    case BLACK_BRUSH: return S().blackBrush;
    case DEFAULT_PALETTE: return S().defaultPalette;
    default: return 0;
  }
}

int16_t GetDeviceCaps(HDC dc, int16_t index) {
  Locked l;
  trace::Emit("GDI", "GetDeviceCaps(0x%04X, %d)", dc, index);
  switch (index) {
    case NUMCOLORS: return S().settings.numColors;
    case RASTERCAPS: return RC_PALETTE;
    case SIZEPALETTE: return 256;
    case NUMRESERVED: return 20;
    case BITSPIXEL: return 8;
    default: return 0;
  }
}

uint16_t GetSystemPaletteUse(HDC dc) {
  Locked l;
  trace::Emit("GDI", "GetSystemPaletteUse(0x%04X)", dc);
  return S().settings.paletteUse;
}

uint16_t GetSystemPaletteEntries(HDC dc, uint16_t start, uint16_t count, PALETTEENTRY* out) {
  Locked l;
  trace::Emit("GDI", "GetSystemPaletteEntries(0x%04X, %u, %u)", dc, start, count);
  if (!S().settings.hasPalette || !out) return 0;
  uint16_t n = 0;
  // The sum is computed as int, so it can't wrap at 16 bits. A range past the end is cut short:
  // start 250 and count 10 give 6 entries.
  for (; n < count && start + n < 256; ++n) out[n] = S().system[start + n];
  return n;
}

uint16_t GetPaletteEntries(HPALETTE pal, uint16_t start, uint16_t count, PALETTEENTRY* out) {
  Locked l;
  Object* p = Get(pal, Kind::Palette);
  if (!p || !out) return 0;
  uint16_t n = 0;
  for (; n < count && start + n < p->entries.size(); ++n) out[n] = p->entries[start + n];
  return n;
}
