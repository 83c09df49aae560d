#include "CardSimulator.h"

#include <algorithm>

namespace zph::cards {

namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kNoResponse = 0x6985;
constexpr uint16_t kFunctionNotSupported = 0x6A81;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kWrongP1P2 = 0x6B00;
constexpr uint16_t kEndOfFile = 0x6282;
constexpr uint16_t kUnknownIns = 0x6D00;
constexpr uint16_t kUnknownClass = 0x6E00;
constexpr uint16_t kMf = 0x3F00;

Bytes status(uint16_t sw) { return Bytes{static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

}  // namespace

CardSimulator::CardSimulator(CardDescription description) : m_description(std::move(description)) {
  clearSelection();
}

void CardSimulator::clearSelection() {
  m_currentDf = {kMf};
  m_currentEf = nullptr;
  m_pending.clear();
}

void CardSimulator::powerOn() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_events.powerOns;
  m_powered = true;
  clearSelection();
}

void CardSimulator::powerOff() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_events.powerOffs;
  m_powered = false;
  clearSelection();
}

void CardSimulator::reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_events.resets;
  m_powered = true;
  clearSelection();
}

CardEvents CardSimulator::events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

bool CardSimulator::decode(const Bytes& raw, Apdu& out) {
  if (raw.size() < 4) return false;
  out = Apdu{raw[0], raw[1], raw[2], raw[3], {}, 0, false};
  if (raw.size() == 4) return true;
  const size_t lc = raw[4];
  if (raw.size() == 5) {
    out.hasLe = true;
    out.le = lc == 0 ? 256 : lc;
    return true;
  }
  // Short form only: Lc, the data, then an optional Le.
  if (lc == 0 || raw.size() < 5 + lc || raw.size() > 6 + lc) return false;
  out.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<long>(lc));
  if (raw.size() == 6 + lc) {
    out.hasLe = true;
    out.le = raw[5 + lc] == 0 ? 256 : raw[5 + lc];
  }
  return true;
}

Bytes CardSimulator::command(const Bytes& raw) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_events.commands;
  Apdu apdu;
  if (!decode(raw, apdu)) return status(kWrongLength);
  if (apdu.ins != 0xC0) m_pending.clear();
  if ((apdu.cla & 0xF0) != 0x00) return status(kUnknownClass);
  switch (apdu.ins) {
    case 0xA4:
      return select(apdu);
    case 0xB0:
      return readBinary(apdu);
    case 0xC0:
      return getResponse(apdu);
    default:
      return status(kUnknownIns);
  }
}

const CardFile* CardSimulator::find(const std::vector<uint16_t>& path) const {
  for (const CardFile& f : m_description.files)
    if (f.path == path) return &f;
  return nullptr;
}

Bytes CardSimulator::fci(const CardFile& file) const {
  Bytes body{0x83, 0x02, static_cast<uint8_t>(file.path.back() >> 8),
             static_cast<uint8_t>(file.path.back())};
  if (file.dedicated) {
    body.insert(body.end(), {0x82, 0x01, 0x38});
    if (!file.aid.empty()) {
      body.push_back(0x84);
      body.push_back(static_cast<uint8_t>(file.aid.size()));
      body.insert(body.end(), file.aid.begin(), file.aid.end());
    }
  } else {
    const size_t n = file.content.size();
    body.insert(body.end(), {0x80, 0x02, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
                             0x82, 0x01, 0x01});
  }
  body.insert(body.begin(), {0x6F, static_cast<uint8_t>(body.size())});
  return body;
}

Bytes CardSimulator::select(const Apdu& apdu) {
  if (apdu.data.empty()) return status(kWrongLength);
  const CardFile* file = nullptr;
  if (apdu.p1 == 0x04) {
    for (const CardFile& f : m_description.files)
      if (f.dedicated && f.aid == apdu.data) file = &f;
  } else if (apdu.p1 == 0x00 || apdu.p1 == 0x08) {
    if (apdu.data.size() % 2 != 0) return status(kWrongLength);
    std::vector<uint16_t> ids;
    for (size_t i = 0; i < apdu.data.size(); i += 2)
      ids.push_back(static_cast<uint16_t>(apdu.data[i] << 8 | apdu.data[i + 1]));
    std::vector<uint16_t> path;
    if (apdu.p1 == 0x08) {
      path = {kMf};
      path.insert(path.end(), ids.begin(), ids.end());
    } else if (ids.size() != 1) {
      return status(kWrongLength);
    } else if (ids[0] == kMf) {
      path = {kMf};
    } else {
      // A child of the current dedicated file, else the current file's parent or a sibling.
      path = m_currentDf;
      path.push_back(ids[0]);
      if (find(path) == nullptr && m_currentDf.size() > 1) {
        path.assign(m_currentDf.begin(), m_currentDf.end() - 1);
        if (path.back() != ids[0]) path.push_back(ids[0]);
      }
    }
    file = find(path);
  } else {
    return status(kFunctionNotSupported);
  }
  if (file == nullptr) return status(kFileNotFound);
  if (file->dedicated) {
    m_currentDf = file->path;
    m_currentEf = nullptr;
  } else {
    m_currentDf.assign(file->path.begin(), file->path.end() - 1);
    m_currentEf = file;
  }
  if ((apdu.p2 & 0x0C) == 0x0C) return status(kOk);
  return reply(fci(*file), kOk);
}

Bytes CardSimulator::readBinary(const Apdu& apdu) {
  if (apdu.p1 & 0x80) return status(kFunctionNotSupported);
  if (m_currentEf == nullptr) return status(kNoCurrentEf);
  const size_t offset = static_cast<size_t>(apdu.p1) << 8 | apdu.p2;
  const Bytes& content = m_currentEf->content;
  if (offset > content.size()) return status(kWrongP1P2);
  const size_t wanted = apdu.hasLe ? apdu.le : 256;
  const size_t n = std::min(wanted, content.size() - offset);
  const Bytes data(content.begin() + static_cast<long>(offset),
                   content.begin() + static_cast<long>(offset + n));
  return reply(data, n < wanted ? kEndOfFile : kOk);
}

Bytes CardSimulator::getResponse(const Apdu& apdu) {
  if (m_pending.empty()) return status(kNoResponse);
  Bytes pending;
  pending.swap(m_pending);
  const size_t n = std::min(apdu.hasLe ? apdu.le : 256, pending.size());
  Bytes out(pending.begin(), pending.begin() + static_cast<long>(n));
  m_pending.assign(pending.begin() + static_cast<long>(n), pending.end());
  if (m_pending.empty()) {
    out.push_back(static_cast<uint8_t>(m_pendingSw >> 8));
    out.push_back(static_cast<uint8_t>(m_pendingSw));
  } else {
    out.push_back(0x61);
    out.push_back(static_cast<uint8_t>(std::min<size_t>(m_pending.size(), 256)));
  }
  return out;
}

Bytes CardSimulator::reply(const Bytes& data, uint16_t sw) {
  if (data.size() <= m_description.chunk) {
    Bytes out = data;
    out.push_back(static_cast<uint8_t>(sw >> 8));
    out.push_back(static_cast<uint8_t>(sw));
    return out;
  }
  Bytes out(data.begin(), data.begin() + static_cast<long>(m_description.chunk));
  m_pending.assign(data.begin() + static_cast<long>(m_description.chunk), data.end());
  m_pendingSw = sw;
  out.push_back(0x61);
  out.push_back(static_cast<uint8_t>(std::min<size_t>(m_pending.size(), 256)));
  return out;
}

}  // namespace zph::cards
