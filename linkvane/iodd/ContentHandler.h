#pragma once

// Turns the XmlReader's element events into an Iodd_t. It reads only the part
// of an IODD the gateway needs (identity, profile revision, datatypes,
// variables, process data with conditions and scaling, texts); whole subtrees
// such as menus and events are skipped, and the parse ends at "Stamp".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "linkvane/iodd/AttributeValues.h"
#include "linkvane/iodd/Iodd.h"
#include "linkvane/iodd/XmlReader.h"

namespace Iodd {

enum ParserState : int {
    StateNone = 0,
    StateDatatypeCollection = 1,
    StateProcessDataIn = 2,
    StateProcessDataOut = 3,
    StateVariable = 4,
    StateProfileRevision = 5,
    StateExternalTextCollection = 6,
};

struct Variable_t {
    uint32_t accessRights = 0;
    std::string id;
    std::string nameTextId;
    uint16_t index = 0;
    // Shared with the collection's entry rather than copied: datatypes are
    // not changed once a variable refers to them (see endDatatypeCollection).
    std::shared_ptr<const Datatype_t> datatype;
};

// A record item whose datatype is defined later in the collection.
struct PendingReference {
    std::string datatypeId;
    std::size_t itemPosition = 0;  // place of the item among its record's items
};

class ContentHandler : public DefaultHandler {
public:
    ContentHandler();

    // The model; meaningful only after XmlReader::parse returned true.
    const Iodd_t& getIodd() const { return model_; }
    // Hands the finished model over instead of copying it; the handler is
    // spent afterwards.
    Iodd_t takeIodd() { return std::move(model_); }
    // Whether the file's vendor and device ids, as written (a sign included),
    // fit IO-Link's 16 and 24 bits; the model holds them cut to its fields.
    bool identityFitsIoLink() const { return identityFits_; }
    static constexpr unsigned long kMaxVendorId = 0xFFFF;
    static constexpr unsigned long kMaxDeviceId = 0xFFFFFF;

    void endDocument() override;
    bool startElement(std::string_view name, const XmlAttributes& attributes) override;
    void endElement(std::string_view name) override;
    void characters(const std::string& text) override;
    // Logs the one line that tells a user why the file was refused.
    void error(uint32_t line, uint64_t offset, const std::string& element, const std::string& message) override;

private:
    void onDeviceIdentity(const XmlAttributes& a);
    void onDatatypeStart(const XmlAttributes& a);
    void onSimpleDatatype(const XmlAttributes& a);
    void onRecordItemStart(const XmlAttributes& a);
    void onDatatypeRef(const XmlAttributes& a);
    void onVariableStart(const XmlAttributes& a);
    void onProcessDataInOut(const XmlAttributes& a, bool input);
    void onCondition(const XmlAttributes& a);
    void onName(const XmlAttributes& a);
    void onProcessDataRef(const XmlAttributes& a);
    void onProcessDataInfo(const XmlAttributes& a);

    void onText(const XmlAttributes& a);
    // Gives the model its texts once every "Text" has been seen.
    void resolveTexts();

    void endVariable();
    void endDatatype();
    void endRecordItem();
    void endDatatypeCollection();

    ProcessData_t& lastProcessData(const char* element);
    std::vector<ProcessDataItem_t>& currentItemList();
    void giveRecordItemType(uint32_t type, uint16_t bitLength);

    Iodd_t model_;
    int state_ = StateNone;
    // What each open element (outside skipped subtrees) was classified as.
    std::vector<uint8_t> openElements_;
    uint8_t skipDepth_ = 0;
    bool inOtherLanguage_ = false;
    bool identityFits_ = false;  // inside a "Language" block (not the "PrimaryLanguage")
    std::map<std::string, std::shared_ptr<Datatype_t>, std::less<>> datatypes_;
    std::map<std::string, Variable_t, std::less<>> variables_;
    std::map<std::string, std::vector<PendingReference>> pendingReferences_;
    std::vector<std::string> inputIds_;
    std::vector<std::string> outputIds_;
    std::size_t inputSelection_ = 0;
    std::size_t outputSelection_ = 0;
    std::shared_ptr<Datatype_t> currentDatatype_;
    // Whether each text appended to the model was in the primary language:
    // resolveTexts picks one text per id from that. Kept afterwards, so that
    // a second resolve (one text per id left) picks the same.
    std::vector<bool> textInPrimary_;
    // Held in place rather than allocated: there is one of each at a time.
    std::optional<RecordItem_t> currentRecordItem_;
    std::optional<Variable_t> currentVariable_;
};

}  // namespace Iodd
