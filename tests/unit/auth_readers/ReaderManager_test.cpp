#include "auth/Readers/ReaderManager.h"

#include <gtest/gtest.h>

#include <memory>

#include "ReaderDoubleFixture.h"

namespace {

using namespace readers_test;
using vyr::zph::auth::ReaderManager;
using vyr::zph::auth::ReaderPcsc;

class ReaderManagerTest : public ReaderDoubleTest {};

TEST_F(ReaderManagerTest, ListsEveryReaderAsAMultiString) {
  sd::plugReader(u"First");
  sd::plugReader(u"Zweiter Leser \u00e4");
  ReaderManager manager;
  EXPECT_EQ(manager.listReaders(), 0);
  EXPECT_EQ(manager.readerList(), std::u16string(u"First\0Zweiter Leser \u00e4\0\0", 23));
  EXPECT_EQ(sd::liveContexts(), 0);
}

TEST_F(ReaderManagerTest, FirstReaderWithCardIsTheSecond) {
  sd::plugReader(u"First");
  sd::plugReader(u"Second");
  cardAnswering(u"Second", {0x90, 0x00});
  ReaderManager manager;
  std::unique_ptr<ReaderPcsc> reader(manager.firstReaderWithCard());
  ASSERT_NE(reader, nullptr);
  WCHAR name[256];
  reader->getName(name);
  EXPECT_EQ(std::u16string(name), u"Second");
  // Only the reader handed out keeps a context: the first one was deleted.
  EXPECT_EQ(sd::liveContexts(), 1);
  reader.reset();
  EXPECT_EQ(sd::liveContexts(), 0);
}

TEST_F(ReaderManagerTest, NoCardAnywhere) {
  sd::plugReader(u"First");
  sd::plugReader(u"Second");
  ReaderManager manager;
  EXPECT_EQ(raisedBy([&] { delete manager.firstReaderWithCard(); }),
            (Raised{"ReaderCardNotPresent", 9705, "Card not found in reader"}));
  EXPECT_EQ(sd::liveContexts(), 0);
}

TEST_F(ReaderManagerTest, NoReader) {
  ReaderManager manager;
  EXPECT_EQ(raisedBy([&] { delete manager.firstReaderWithCard(); }),
            (Raised{"ReaderFailure", 9700, "Reader not found"}));
  EXPECT_EQ(sd::liveContexts(), 0);
}

TEST_F(ReaderManagerTest, FailedEstablishIsReaderFailure) {
  sd::plugReader(u"First");
  sd::failNext("establish", SCARD_E_NO_SERVICE);
  ReaderManager manager;
  EXPECT_EQ(raisedBy([&] { manager.listReaders(); }),
            (Raised{"ReaderFailure", 9700, "Reader not found"}));
}

}  // namespace
