/*
 * Builds the device model from the start, text and end events of an XML reader. startElement
 * classifies each name and passes its attributes to a handler; endElement takes the matching
 * element from a stack and completes what was open. The current datatype, record item and variable
 * are held in members until their end tags, and `state_` tells which enclosing section a nested
 * element belongs to. Datatypes are kept by id for later references, variables for conditions, and
 * process data ids for the infos that refer to them. Elements must arrive in document order, since
 * most references look backwards.
 */
#include "linkvane/iodd/ContentHandler.h"

#include "common/text/QuotedText.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>
#include <utility>

namespace Iodd {

namespace {

// Usable at compile time, so the case labels in classifyElement and the names read from a file are
// hashed by the same code. The unsigned value wraps on long names. "A" gives 5381 * 33 + 65 =
// 177638.
constexpr uint32_t djb2(std::string_view name) {
    uint32_t h = 5381;
    for (char c : name) {
        h = h * 33u + static_cast<unsigned char>(c);
    }
    return h;
}

// Element start names the handler acts on. Dispatch goes by hash; the name is
// compared as well, so a colliding foreign element is never mistaken for one.
enum class Element : uint8_t {
    // An unlisted element has no effect of its own, but its children are still classified, unlike
    // those of a skipped one.
    Other,
    DeviceIdentity,
    VendorText,
    VendorUrl,
    DeviceName,
    DeviceFamily,
    VendorLogo,
    ProfileRevision,
    ExternalTextCollection,
    Language,
    Text,
    DatatypeCollection,
    Datatype,
    SimpleDatatype,
    RecordItem,
    DatatypeRef,
    Variable,
    ProcessData,
    ProcessDataIn,
    ProcessDataOut,
    Condition,
    Name,
    ProcessDataRef,
    ProcessDataRecordItemInfo,
    ProcessDataInfo,
    // Subtrees the gateway does not read.
    Skipped,
    // The end of everything the gateway reads.
    Stamp,
};

// Two listed names with the same hash would be duplicate case labels and fail to compile, so a new
// name can't silently take the place of another.
Element classifyElement(std::string_view name, uint32_t hash) {
// The name is written once per entry: `#e` makes the text for the hash and the comparison from the
// same word that names the enumerator.
#define LV_ELEMENT(e)                                       \
    case djb2(#e):                                          \
        return name == #e ? Element::e : Element::Other;
#define LV_SKIPPED(e)                                       \
    case djb2(#e):                                          \
        return name == #e ? Element::Skipped : Element::Other;
    switch (hash) {
        LV_ELEMENT(DeviceIdentity)
        LV_ELEMENT(VendorText)
        LV_ELEMENT(VendorUrl)
        LV_ELEMENT(DeviceName)
        LV_ELEMENT(DeviceFamily)
        LV_ELEMENT(VendorLogo)
        LV_ELEMENT(ProfileRevision)
        LV_ELEMENT(ExternalTextCollection)
        LV_ELEMENT(Language)
        LV_ELEMENT(Text)
        LV_ELEMENT(DatatypeCollection)
        LV_ELEMENT(Datatype)
        LV_ELEMENT(SimpleDatatype)
        LV_ELEMENT(RecordItem)
        LV_ELEMENT(DatatypeRef)
        LV_ELEMENT(Variable)
        LV_ELEMENT(ProcessData)
        LV_ELEMENT(ProcessDataIn)
        LV_ELEMENT(ProcessDataOut)
        LV_ELEMENT(Condition)
        LV_ELEMENT(Name)
        LV_ELEMENT(ProcessDataRef)
        LV_ELEMENT(ProcessDataRecordItemInfo)
        LV_ELEMENT(ProcessDataInfo)
        LV_ELEMENT(Stamp)
        LV_SKIPPED(DocumentInfo)
        LV_SKIPPED(Features)
        LV_SKIPPED(StdVariableRef)
        LV_SKIPPED(SingleValue)
        LV_SKIPPED(EventCollection)
        LV_SKIPPED(MenuCollection)
        LV_SKIPPED(ObserverRoleMenuSet)
        LV_SKIPPED(MaintenanceRoleMenuSet)
        LV_SKIPPED(SpecialistRoleMenuSet)
        LV_SKIPPED(CommNetworkProfile)
        LV_SKIPPED(DirectParameterOverlay)
        LV_SKIPPED(StdDirectParameterRef)
        default:
            return Element::Other;
    }
#undef LV_ELEMENT
#undef LV_SKIPPED
}

// Bit 0 stands for reading and bit 1 for writing, so "rw" is 1 + 2 = 3. Any other text gives no
// rights and isn't treated as an error.
uint32_t toAccessRights(std::string_view text) {
    if (text == "rw") return 3;
    if (text == "ro") return 1;
    if (text == "wo") return 2;
    return 0;
}

// IODD bit offsets count from the last bit of the data; the model counts from
// the first. Unsigned arithmetic: a broken offset wraps and is refused later,
// when decoding finds the item outside the data.
uint16_t convertBitOffset(uint16_t recordBitLength, uint16_t ioddOffset, uint16_t itemBitLength) {
    // In a 32-bit record, an 8-bit item at IODD offset 0 comes to 32 - (0 + 8) = 24, and one at
    // offset 24 comes to 0. An item that doesn't fit wraps: 8 bits at offset 8 of an 8-bit record
    // give 65528.
    return static_cast<uint16_t>(recordBitLength - (ioddOffset + itemBitLength));
}

// Record items and array elements can take only a simple type. The check has to come before the
// cast, which trusts `kind` without testing it.
const SimpleType_t& requireSimple(const Datatype_t& datatype, std::string_view id) {
    if (datatype.kind != Datatype_t::KindSimple) {
        throw IODDException("Datatype '" + std::string(id) + "' is not a simple type.");
    }
    return static_cast<const SimpleType_t&>(datatype);
}

// Flattens a datatype into the item list of a process data direction. A record gives one item for
// each of its entries, while an array or a simple type gives a single item that a following Name
// element completes in onName.
void appendProcessDataItems(const Datatype_t& datatype, std::vector<ProcessDataItem_t>& items) {
    switch (datatype.kind) {
        case Datatype_t::KindRecord: {
            for (const RecordItem_t& r : static_cast<const RecordType_t&>(datatype).items) {
                ProcessDataItem_t item;
                item.name = r.nameTextId;
                item.type = r.type;
                item.bitLength = r.bitLength;
                item.bitOffset = r.bitOffset;
                item.subindex = r.subindex;
                items.push_back(std::move(item));
            }
            return;
        }
        case Datatype_t::KindArray: {
            const auto& array = static_cast<const ArrayType_t&>(datatype);
            ProcessDataItem_t item;
            item.name = array.nameTextId;
            item.type = array.type;
            // The single item spans the whole array: 4 elements of 16 bits give a length of 64 and
            // a count of 4. The nonzero count is how onName recognises an array that it has yet to
            // split.
            item.bitLength = static_cast<uint16_t>(array.bitLength * array.count);
            item.count = array.count;
            items.push_back(std::move(item));
            return;
        }
        case Datatype_t::KindSimple: {
            const auto& simple = static_cast<const SimpleType_t&>(datatype);
            ProcessDataItem_t item;
            item.type = simple.type;
            item.bitLength = simple.bitLength;
            items.push_back(std::move(item));
            return;
        }
        default:
            throw IODDException("Unknown datatype.");
    }
}

// Names the elements whose end tag returns `state_` to StateNone. No earlier state is restored, so
// after a Variable inside another section the state is StateNone, not that section's.
bool endsState(Element element) {
    switch (element) {
        case Element::DatatypeCollection:
        case Element::ProcessDataIn:
        case Element::ProcessDataOut:
        case Element::ProfileRevision:
        case Element::ExternalTextCollection:
        case Element::Variable:
            return true;
        default:
            return false;
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ContentHandler::ContentHandler() = default;

void ContentHandler::error(uint32_t line, uint64_t offset, const std::string& element, const std::string& message) {
    spdlog::error("Error in line {}, offset {} in element '{}': {}", line, offset,
                  veltra::text::forLog(element), veltra::text::forLog(message));
}

bool ContentHandler::startElement(std::string_view name, const XmlAttributes& a) {
    // Inside a skipped subtree only the depth is counted, without hashing
    // the name: the length alone tells nearly every name from "Stamp".
    if (skipDepth_ != 0) {
        // Stamp ends the reading even from within a skipped subtree, so the texts have to be
        // resolved on this path too.
        if (name == "Stamp") {
            resolveTexts();
            return true;
        }
        // Each nested start must be matched by one end: endElement counts down by one for every
        // end tag until the skipped element itself is closed.
        ++skipDepth_;
        return false;
    }
    const Element element = classifyElement(name, djb2(name));
    if (element == Element::Stamp) {
        resolveTexts();
        return true;
    }
    if (element == Element::Skipped) {
        // The skipped element counts as level 1. A child raises the depth to 2, and the two end
        // tags bring it back to 0. Nothing is pushed on `openElements_` for either, and endElement
        // pops nothing for them.
        skipDepth_ = 1;
        return false;
    }
    // Classified once: the end tag takes its element from here.
    openElements_.push_back(static_cast<uint8_t>(element));
    // The element is already on the stack when its handler runs. Handlers that depend on the
    // section read `state_`, so the cases that open a section set it before anything nested
    // arrives.
    switch (element) {
        case Element::DeviceIdentity: onDeviceIdentity(a); break;
        case Element::VendorText: model_.vendorTextId = getAttribute(a, "textId"); break;
        case Element::VendorUrl: model_.vendorUrlTextId = getAttribute(a, "textId"); break;
        case Element::DeviceName: model_.deviceNameTextId = getAttribute(a, "textId"); break;
        case Element::DeviceFamily: model_.deviceFamilyTextId = getAttribute(a, "textId"); break;
        case Element::VendorLogo: model_.vendorLogo = getAttribute(a, "name"); break;
        case Element::ProfileRevision: state_ = StateProfileRevision; break;
        case Element::ExternalTextCollection: state_ = StateExternalTextCollection; break;
        // Texts within a Language element belong to another language; those outside any are taken
        // as the primary one.
        case Element::Language: inOtherLanguage_ = true; break;
        case Element::Text: onText(a); break;
        case Element::DatatypeCollection: state_ = StateDatatypeCollection; break;
        case Element::Datatype: onDatatypeStart(a); break;
        case Element::SimpleDatatype: onSimpleDatatype(a); break;
        case Element::RecordItem: onRecordItemStart(a); break;
        case Element::DatatypeRef: onDatatypeRef(a); break;
        case Element::Variable:
            // Set before the variable is read, so that a Name, Datatype or DatatypeRef inside it
            // is assigned to this variable.
            state_ = StateVariable;
            onVariableStart(a);
            break;
        // Starts an empty variant at the end of the list. The ProcessDataIn, ProcessDataOut and
        // Condition elements that follow fill this last one through lastProcessData.
        case Element::ProcessData: model_.processData.emplace_back(); break;
        case Element::ProcessDataIn: onProcessDataInOut(a, true); break;
        case Element::ProcessDataOut: onProcessDataInOut(a, false); break;
        case Element::Condition: onCondition(a); break;
        case Element::Name: onName(a); break;
        case Element::ProcessDataRef: onProcessDataRef(a); break;
        case Element::ProcessDataRecordItemInfo:
        case Element::ProcessDataInfo: onProcessDataInfo(a); break;
        case Element::Other:
        case Element::Skipped:
        case Element::Stamp: break;
    }
    return false;
}

// A document without a Stamp gets here with its texts still unresolved.
void ContentHandler::endDocument() { resolveTexts(); }

void ContentHandler::onText(const XmlAttributes& a) {
    const std::string_view value = getAttribute(a, "value");
    model_.texts.append(getAttribute(a, "id"), value);
    // Exactly one flag is added per appended text, so the flag at position k describes the k-th
    // text. resolveTexts indexes the flags by those positions and would choose wrongly if the two
    // lists got out of step.
    textInPrimary_.push_back(!inOtherLanguage_);
}

void ContentHandler::resolveTexts() {
    // The primary language names the device (its last text of an id
    // counts); another language only fills what the primary one leaves
    // without a text, and then its first text counts.
    model_.texts.keepOnePerId([this](std::span<const uint32_t> positions) {
        // Counts down from the last position; comparing before the decrement lets the unsigned
        // index stop at 0. For positions 2, 5 and 9 with 5 and 9 in the primary language the
        // result is 9. With none of them in it, the result is the first, 2.
        for (std::size_t k = positions.size(); k-- > 0;) {
            if (textInPrimary_[positions[k]]) {
                return positions[k];
            }
        }
        return positions.front();
    });
}

// The tag's name isn't needed: the element is the one that startElement put on the stack last.
void ContentHandler::endElement(std::string_view) {
    if (skipDepth_ != 0) {
        --skipDepth_;
        return;
    }
    if (openElements_.empty()) {
        return;  // the reader pairs every end with a start: not reached
    }
    const auto element = static_cast<Element>(openElements_.back());
    openElements_.pop_back();
    // These completions run before the state is cleared below, because endDatatype still reads
    // `state_` to decide where the finished datatype goes.
    switch (element) {
        case Element::Variable: endVariable(); break;
        case Element::Datatype: endDatatype(); break;
        case Element::RecordItem: endRecordItem(); break;
        case Element::DatatypeCollection: endDatatypeCollection(); break;
        case Element::Language: inOtherLanguage_ = false; break;
        default: break;
    }
    if (state_ != StateNone && endsState(element)) {
        state_ = StateNone;
    }
}

// Text content matters in ProfileRevision alone. Each call there sets the revision anew, and a
// text without a version number clears it.
void ContentHandler::characters(const std::string& text) {
    if (state_ != StateProfileRevision) {
        return;
    }
    // The first run of digits followed by "." and the digits after it: the
    // text "V1.1" reads 1.1, "1.1.2" reads 1.1 and "01.10" reads 1.10. Written
    // by hand rather than with a regular expression, whose recursion a long
    // text could exhaust.
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isDigit(text[i])) {
            ++i;
            continue;
        }
        std::size_t majorEnd = i;
        while (majorEnd < text.size() && isDigit(text[majorEnd])) {
            ++majorEnd;
        }
        if (majorEnd < text.size() && text[majorEnd] == '.') {
            std::size_t minorEnd = majorEnd + 1;
            while (minorEnd < text.size() && isDigit(text[minorEnd])) {
                ++minorEnd;
            }
            // Both parts go through a number and back, which drops leading zeros: "01" becomes 1,
            // while the 10 in "01.10" stays 10.
            std::string major = text.substr(i, majorEnd - i);
            std::string minor = text.substr(majorEnd + 1, minorEnd - majorEnd - 1);
            model_.profileRevision = std::to_string(str2uint(major)) + "." + std::to_string(str2uint(minor));
            return;
        }
        // A run of digits without a dot behind it is passed over as a whole. In "7 V1.1" the 7 is
        // dropped and the search goes on to find 1.1.
        i = majorEnd;
    }
    model_.profileRevision.clear();
}

void ContentHandler::onDeviceIdentity(const XmlAttributes& a) {
    const unsigned long deviceId = str2uint(getAttribute(a, "deviceId"));
    const unsigned long vendorId = str2uint(getAttribute(a, "vendorId"));
    model_.deviceId = static_cast<uint32_t>(deviceId);
    model_.vendorId = static_cast<uint16_t>(vendorId);
    // Judged on the full values, since the narrowed copies above can no longer show an excess: a
    // vendorId of 65536 would be stored as 0.
    identityFits_ = deviceId <= kMaxDeviceId && vendorId <= kMaxVendorId;
    model_.vendorName = getAttribute(a, "vendorName");
    auto extra = a.find("additionalDeviceIds");
    if (!extra) {
        return;
    }
    const std::string_view ids = *extra;
    std::size_t pos = 0;
    // Splits the list at blanks, however many there are. For "12  34 " the rounds insert 12 and
    // 34, and the last one finds nothing but blanks and stops.
    while (pos < ids.size()) {
        std::size_t start = ids.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) {
            break;
        }
        std::size_t end = ids.find(' ', start);
        if (end == std::string_view::npos) {
            end = ids.size();
        }
        model_.additionalDeviceIds.insert(static_cast<uint32_t>(str2uint(ids.substr(start, end - start))));
        pos = end;
    }
}

// Creates the object that matches the type and keeps it in `currentDatatype_` while its child
// elements arrive; endDatatype then hands it on. Shared ownership lets the collection and several
// variables hold the same datatype.
void ContentHandler::onDatatypeStart(const XmlAttributes& a) {
    const std::string_view xsiType = getAttribute(a, "xsi:type");
    uint32_t kind = classifyDatatype(xsiType);
    std::shared_ptr<Datatype_t> datatype;
    if (kind == Datatype_t::KindRecord) {
        auto record = std::make_shared<RecordType_t>();
        // The record's length has to be known before its first item, because the conversion of
        // every item's bit offset starts from it.
        record->bitLength = static_cast<uint16_t>(str2uint(getAttribute(a, "bitLength")));
        datatype = std::move(record);
    } else if (kind == Datatype_t::KindArray) {
        auto array = std::make_shared<ArrayType_t>();
        // An array gets just its count here. The element type and length follow from a nested
        // SimpleDatatype or DatatypeRef.
        array->count = static_cast<uint8_t>(str2uint(getAttribute(a, "count")));
        datatype = std::move(array);
    } else {
        auto simple = std::make_shared<SimpleType_t>();
        simple->type = toIoddSimpleType(xsiType);
        simple->bitLength = simpleTypeBitLength(simple->type, a);
        datatype = std::move(simple);
    }
    // Every later downcast relies on this value, so it must agree with the class created above.
    datatype->kind = kind;
    // The id is optional here, as a datatype written directly inside a variable or process data
    // needn't be referred to.
    if (auto id = a.find("id")) {
        datatype->id = *id;
    }
    currentDatatype_ = std::move(datatype);
}

// Gives the open item its type and turns its bit offset from the IODD's counting into the model's.
// It must run once per item, since a second run would convert the converted offset again. The open
// datatype must be a record, which both callers check first.
void ContentHandler::giveRecordItemType(uint32_t type, uint16_t bitLength) {
    if (!currentRecordItem_) {
        throw IODDException("Should be within 'RecordItem'.");
    }
    auto& record = static_cast<RecordType_t&>(*currentDatatype_);
    currentRecordItem_->type = type;
    currentRecordItem_->bitLength = bitLength;
    // For an 8-bit type at IODD offset 8 in a 16-bit record this gives 16 - (8 + 8) = 0, the first
    // bit.
    currentRecordItem_->bitOffset = convertBitOffset(record.bitLength, currentRecordItem_->bitOffset, bitLength);
}

void ContentHandler::onSimpleDatatype(const XmlAttributes& a) {
    if (!currentDatatype_) {
        throw IODDException("Should be within 'Datatype'.");
    }
    switch (currentDatatype_->kind) {
        case Datatype_t::KindArray: {
            auto& array = static_cast<ArrayType_t&>(*currentDatatype_);
            array.type = toIoddSimpleType(getAttribute(a, "xsi:type"));
            array.bitLength = simpleTypeBitLength(array.type, a);
            break;
        }
        case Datatype_t::KindSimple:
            // A simple Datatype took its type from its own xsi:type when it was opened, so there
            // is nothing left for a nested one to define.
            throw IODDException("Datatype is already a simple type.");
        case Datatype_t::KindRecord: {
            // Tested ahead of the same check in giveRecordItemType, so that a misplaced element is
            // reported as such even when its type is broken too.
            if (!currentRecordItem_) {
                throw IODDException("Should be within 'RecordItem'.");
            }
            uint32_t type = toIoddSimpleType(getAttribute(a, "xsi:type"));
            giveRecordItemType(type, simpleTypeBitLength(type, a));
            break;
        }
        default:
            break;
    }
}

void ContentHandler::onRecordItemStart(const XmlAttributes& a) {
    // An item without any open Datatype passes here and is refused at its end tag by
    // endRecordItem.
    if (currentDatatype_ && currentDatatype_->kind != Datatype_t::KindRecord) {
        throw IODDException("'RecordItem' is only allowed in a record datatype.");
    }
    RecordItem_t item;
    // This is still the offset as the IODD counts it. It can't be converted before the item's
    // length is known, which comes with its type.
    item.bitOffset = static_cast<uint16_t>(str2uint(getAttribute(a, "bitOffset")));
    item.subindex = static_cast<uint16_t>(str2uint(getAttribute(a, "subindex")));
    currentRecordItem_ = std::move(item);
}

void ContentHandler::endRecordItem() {
    if (!currentRecordItem_) {
        throw IODDException("End 'RecordItem' without start 'RecordItem'.");
    }
    if (!currentDatatype_) {
        throw IODDException("Should be within 'Datatype'.");
    }
    if (currentDatatype_->kind != Datatype_t::KindRecord) {
        throw IODDException("'RecordItem' is only allowed in a record datatype.");
    }
    // The order of the end tags fixes the item's position in the record, which the pending
    // references rely on.
    static_cast<RecordType_t&>(*currentDatatype_).items.push_back(std::move(*currentRecordItem_));
    // Moving the content out leaves the optional filled. Without the reset, onName would give a
    // later name to this finished item.
    currentRecordItem_.reset();
}

// The variant that is being read is the last in the list. `element` serves the message only, as in
// "'Condition' outside 'ProcessData'."
ProcessData_t& ContentHandler::lastProcessData(const char* element) {
    if (model_.processData.empty()) {
        throw IODDException(std::string("'") + element + "' outside 'ProcessData'.");
    }
    return model_.processData.back();
}

std::vector<ProcessDataItem_t>& ContentHandler::currentItemList() {
    if (state_ == StateProcessDataIn) {
        return lastProcessData("ProcessDataIn").inItems;
    }
    // Both callers come here only in one of the two process data states, so anything but the input
    // state means output.
    return lastProcessData("ProcessDataOut").outItems;
}

// What a reference does depends on where it stands. Inside an open record or array it supplies the
// type of the item or element; outside any datatype it supplies the whole datatype of a variable
// or process data. An unknown id is tolerated in one place, a record item within the collection,
// where the datatype may still follow.
void ContentHandler::onDatatypeRef(const XmlAttributes& a) {
    const std::string_view id = getAttribute(a, "datatypeId");
    auto found = datatypes_.find(id);
    if (found != datatypes_.end() && currentDatatype_) {
        const Datatype_t& referenced = *found->second;
        if (currentDatatype_->kind == Datatype_t::KindRecord) {
            if (!currentRecordItem_) {
                throw IODDException("Should be within 'RecordItem'.");
            }
            const SimpleType_t& simple = requireSimple(referenced, id);
            giveRecordItemType(simple.type, simple.bitLength);
            // Replaces a name the item may already have; a Name element that comes after the
            // reference replaces this one in turn.
            currentRecordItem_->nameTextId = simple.nameTextId;
        } else if (currentDatatype_->kind == Datatype_t::KindArray) {
            const SimpleType_t& simple = requireSimple(referenced, id);
            auto& array = static_cast<ArrayType_t&>(*currentDatatype_);
            array.type = simple.type;
            array.bitLength = simple.bitLength;
            array.nameTextId = simple.nameTextId;
        }
        return;
    }
    if (found != datatypes_.end()) {
        const Datatype_t& referenced = *found->second;
        switch (state_) {
            case StateProcessDataIn:
            case StateProcessDataOut:
                // Process data takes a flattened copy of the datatype, so later changes to the
                // collection don't reach it.
                appendProcessDataItems(referenced, currentItemList());
                return;
            case StateVariable:
                if (!currentVariable_) {
                    throw IODDException("Unexpected error - Variable doesn't exist.");
                }
                // The variable shares the object with the collection. endDatatypeCollection
                // detects this by the use count before it completes a record.
                currentVariable_->datatype = found->second;
                return;
            case StateDatatypeCollection:
                throw IODDException("'DatatypeRef' is not allowed in 'DatatypeCollection'.");
            default:
                throw IODDException("Unknown state.");
        }
    }
    if (currentDatatype_ && state_ == StateDatatypeCollection && currentRecordItem_ &&
        currentDatatype_->kind == Datatype_t::KindRecord) {
        // Defined later in the collection: completed when the collection ends.
        auto& record = static_cast<RecordType_t&>(*currentDatatype_);
        // The open item hasn't been added yet, so the current size is the index it will get in
        // endRecordItem: the third item is noted as position 2.
        pendingReferences_[record.id].push_back({std::string(id), record.items.size()});
        return;
    }
    throw IODDException("Datatype '" + std::string(id) + "' not found in 'DatatypeCollection'");
}

void ContentHandler::endDatatype() {
    if (!currentDatatype_) {
        throw IODDException("End 'Datatype' without start 'Datatype'.");
    }
    // Empties `currentDatatype_` before the datatype is placed, so the elements that follow are
    // seen as standing outside a datatype.
    std::shared_ptr<Datatype_t> datatype = std::move(currentDatatype_);
    switch (state_) {
        case StateDatatypeCollection: {
            std::string id = datatype->id;
            // A later datatype with the same id replaces the earlier one here, while variables
            // that already took the earlier one keep it.
            datatypes_[id] = std::move(datatype);
            return;
        }
        case StateProcessDataIn:
        case StateProcessDataOut:
            appendProcessDataItems(*datatype, currentItemList());
            return;
        case StateVariable:
            if (!currentVariable_) {
                throw IODDException("Unexpected error - Variable doesn't exist.");
            }
            // Takes the place of a datatype that the variable was given before, by a reference or
            // another Datatype.
            currentVariable_->datatype = std::move(datatype);
            return;
        default:
            throw IODDException("Unknown state.");
    }
}

// Completes the record items whose type was defined further down in the collection. Only now are
// all ids known, so a reference that still finds nothing is given up.
void ContentHandler::endDatatypeCollection() {
    for (const auto& [recordId, references] : pendingReferences_) {
        for (const PendingReference& reference : references) {
            auto referenced = datatypes_.find(reference.datatypeId);
            if (referenced == datatypes_.end()) {
                spdlog::warn("Issue with referred data-type {} which does not seem to exist",
                             veltra::text::forLog(reference.datatypeId));
                // The item keeps its default type and the reading goes on: a missing datatype is a
                // warning at this point, not an error.
                continue;
            }
            // Looked up again by id, because the map may hold another datatype under that id than
            // when the reference was noted.
            auto record = datatypes_.find(recordId);
            if (record == datatypes_.end() || record->second->kind != Datatype_t::KindRecord) {
                continue;  // the record was replaced by a later datatype of that id
            }
            // A replacement record of the same id can have fewer items than the one the position
            // was counted in.
            if (reference.itemPosition >= static_cast<RecordType_t&>(*record->second).items.size()) {
                continue;
            }
            // The map's own pointer counts as one, and the iterator adds none, so a higher count
            // means that somebody else holds the record.
            if (record->second.use_count() > 1) {
                // A variable took the record as it was then (it can only be
                // inside the collection): it keeps that, the collection gets
                // the completed one.
                record->second = std::make_shared<RecordType_t>(static_cast<const RecordType_t&>(*record->second));
            }
            // Fetched after the possible copy: a reference taken earlier would still lead into the
            // variable's record.
            auto& items = static_cast<RecordType_t&>(*record->second).items;
            const SimpleType_t& simple = requireSimple(*referenced->second, reference.datatypeId);
            RecordItem_t& item = items[reference.itemPosition];
            item.type = simple.type;
            item.bitLength = simple.bitLength;
            // The offset is still the IODD's, since giveRecordItemType didn't run for this item.
            // In a 32-bit record, a 16-bit type at offset 16 comes to 32 - (16 + 16) = 0. The name
            // is left as it was read.
            item.bitOffset = convertBitOffset(static_cast<RecordType_t&>(*record->second).bitLength,
                                              item.bitOffset, simple.bitLength);
        }
    }
    pendingReferences_.clear();
}

void ContentHandler::onVariableStart(const XmlAttributes& a) {
    Variable_t variable;
    variable.index = static_cast<uint16_t>(str2uint(getAttribute(a, "index")));
    variable.id = getAttribute(a, "id");
    variable.accessRights = toAccessRights(getAttribute(a, "accessRights"));
    currentVariable_ = std::move(variable);
}

// Turns the finished variable into parameters of the model. This waits for the end tag because the
// Name and the datatype come as child elements, and each parameter carries parts of both.
void ContentHandler::endVariable() {
    if (!currentVariable_) {
        throw IODDException("End 'Variable' without start 'Variable'.");
    }
    Variable_t variable = std::move(*currentVariable_);
    // Cleared before the checks below, so the variable is no longer open even if one of them
    // throws.
    currentVariable_.reset();
    // Variables without a datatype don't get into `variables_`, which is why onCondition can
    // dereference the pointer without a test.
    if (!variable.datatype) {
        throw IODDException("Variable '" + variable.id + "' has no 'Datatype' or 'DatatypeRef'.");
    }
    const Datatype_t& datatype = *variable.datatype;
    // Built in place in the model: no parameter is copied or moved on the way.
    auto addParameter = [&]() -> Parameter_t& {
        Parameter_t& p = model_.parameters.emplace_back();
        p.id = variable.id;
        p.accessRights = variable.accessRights;
        p.index = variable.index;
        p.nameTextId = variable.nameTextId;
        return p;
    };
    switch (datatype.kind) {
        case Datatype_t::KindRecord:
            // A record variable gives one parameter per item, all with the variable's id and
            // index: three items make three parameters told apart by subindex. The reference `p`
            // is used up within its round, as adding the next parameter may move the earlier ones.
            for (const RecordItem_t& item : static_cast<const RecordType_t&>(datatype).items) {
                Parameter_t& p = addParameter();
                p.isRecordItem = 1;
                p.itemNameTextId = item.nameTextId;
                p.type = item.type;
                p.bitLength = item.bitLength;
                p.bitOffset = item.bitOffset;
                p.subindex = item.subindex;
            }
            break;
        case Datatype_t::KindArray: {
            const auto& array = static_cast<const ArrayType_t&>(datatype);
            Parameter_t& p = addParameter();
            // An array or a simple type has no item name of its own, so the variable's name serves
            // as both.
            p.itemNameTextId = variable.nameTextId;
            p.type = array.type;
            // The length covers all elements: 4 of 8 bits make 32, and `count` allows the length
            // of one to be worked out again.
            p.bitLength = static_cast<uint16_t>(array.bitLength * array.count);
            p.count = array.count;
            break;
        }
        case Datatype_t::KindSimple: {
            const auto& simple = static_cast<const SimpleType_t&>(datatype);
            Parameter_t& p = addParameter();
            p.itemNameTextId = variable.nameTextId;
            p.type = simple.type;
            p.bitLength = simple.bitLength;
            break;
        }
        default:
            throw IODDException("Unknown datatype.");
    }
    // The key is a separate copy, so it doesn't depend on the variable that is moved away in the
    // same call.
    std::string id = variable.id;
    variables_.insert_or_assign(std::move(id), std::move(variable));
}

void ContentHandler::onProcessDataInOut(const XmlAttributes& a, bool input) {
    state_ = input ? StateProcessDataIn : StateProcessDataOut;
    ProcessData_t& variant = lastProcessData(input ? "ProcessDataIn" : "ProcessDataOut");
    uint16_t& bitLength = input ? model_.processDataInBitLength : model_.processDataOutBitLength;
    // The device-wide length comes from the first variant whose length isn't zero: with variants
    // of 16 and 32 bits the model keeps 16, while each variant has its own length. As long as the
    // model has none, the attribute is required.
    if (bitLength == 0) {
        bitLength = static_cast<uint16_t>(str2uint(getAttribute(a, "bitLength")));
    }
    // After the first length is known, a variant may leave the attribute out and then keeps its
    // default.
    if (auto own = a.find("bitLength")) {
        (input ? variant.inBitLength : variant.outBitLength) = static_cast<uint16_t>(str2uint(*own));
    }
    (input ? inputIds_ : outputIds_).emplace_back(getAttribute(a, "id"));
}

void ContentHandler::onCondition(const XmlAttributes& a) {
    // The variable is resolved for the first condition, and an index of 0 means that this hasn't
    // happened yet. Once it is set, the conditions of further variants contribute just their
    // value.
    if (model_.conditionIndex == 0) {
        // Variables are found here only after their end tag, so the one a condition names has to
        // come earlier in the document.
        auto found = variables_.find(getAttribute(a, "variableId"));
        if (found == variables_.end()) {
            throw IODDException("Variable not found.");
        }
        const Variable_t& variable = found->second;
        model_.conditionIndex = variable.index;
        const Datatype_t& datatype = *variable.datatype;
        switch (datatype.kind) {
            case Datatype_t::KindRecord: {
                // A condition on a record must say which item it compares, so the attribute is
                // required in this case alone.
                auto subindex = static_cast<uint16_t>(str2uint(getAttribute(a, "subindex")));
                for (const RecordItem_t& item : static_cast<const RecordType_t&>(datatype).items) {
                    if (item.subindex == subindex) {
                        model_.conditionType = item.type;
                        model_.conditionBitLength = item.bitLength;
                        model_.conditionBitOffset = item.bitOffset;
                        model_.conditionSubindex = item.subindex;
                        model_.conditionNameTextId = variable.nameTextId;
                        // Leaves the loop at the first item with that subindex; the next `break`
                        // is the one that leaves the switch.
                        break;
                    }
                }
                break;
            }
            case Datatype_t::KindArray: {
                const auto& array = static_cast<const ArrayType_t&>(datatype);
                model_.conditionType = array.type;
                model_.conditionCount = array.count;
                // The whole array's length, as for parameters: 2 elements of 8 bits give 16.
                model_.conditionBitLength = static_cast<uint16_t>(array.count * array.bitLength);
                model_.conditionNameTextId = variable.nameTextId;
                break;
            }
            case Datatype_t::KindSimple: {
                const auto& simple = static_cast<const SimpleType_t&>(datatype);
                model_.conditionType = simple.type;
                model_.conditionBitLength = simple.bitLength;
                model_.conditionNameTextId = variable.nameTextId;
                break;
            }
            default:
                throw IODDException("Unknown datatype.");
        }
    }
    // Every condition stores its value in the variant it stands in; this also refuses a condition
    // outside ProcessData.
    lastProcessData("Condition").conditionValue = static_cast<uint8_t>(str2uint(getAttribute(a, "value")));
}

// Assigns a name to the innermost thing that is open. The record item comes first, because items
// also occur in datatypes inside process data and variables and would otherwise name the
// surrounding element.
void ContentHandler::onName(const XmlAttributes& a) {
    const std::string_view textId = getAttribute(a, "textId");
    if (currentRecordItem_) {
        currentRecordItem_->nameTextId = textId;
        return;
    }
    if (state_ == StateProcessDataIn || state_ == StateProcessDataOut) {
        if (model_.processData.empty()) {
            return;
        }
        ProcessData_t& variant = model_.processData.back();
        auto& items = state_ == StateProcessDataIn ? variant.inItems : variant.outItems;
        // Without an item there is nothing to name: the name has to follow the datatype whose item
        // it describes.
        if (items.empty()) {
            return;
        }
        ProcessDataItem_t& last = items.back();
        // True for an array that appendProcessDataItems added as one item and that hasn't been
        // split. The elements made below have a name and a subindex from 1 on, so a second Name
        // doesn't split them again.
        if (last.count != 0 && last.name.empty() && last.subindex == 0) {
            // An array as process data: one item per element, so each element
            // can be decoded and selected on its own.
            ProcessDataItem_t array = last;
            // Destroys the item that `last` refers to, which is why the loop works from the copy.
            items.pop_back();
            // An array of 64 bits with 4 elements gives 16 bits each. With the text id X the items
            // become X[0] to X[3], at bit offsets 0, 16, 32 and 48 and with subindexes 1 to 4.
            uint16_t elementBits = static_cast<uint16_t>(array.bitLength / array.count);
            char suffix[32];
            for (std::size_t i = 0; i < array.count; ++i) {
                // The buffer suffices for any index: at most 20 digits for a 64-bit size_t, two
                // brackets and the closing zero take 23 of its 32 characters.
                std::snprintf(suffix, sizeof suffix, "[%zu]", i);
                ProcessDataItem_t element;
                element.name = std::string(textId) + suffix;
                element.type = array.type;
                element.bitLength = elementBits;
                element.bitOffset = static_cast<uint16_t>(elementBits * i);
                element.subindex = static_cast<uint16_t>(i + 1);
                items.push_back(std::move(element));
            }
        } else if (last.count == 0 && last.name.empty()) {
            // Only an item without a name gets one, so the last item of a record keeps the name
            // from its own definition.
            last.name = textId;
        }
        return;
    }
    if (state_ == StateVariable && currentVariable_) {
        currentVariable_->nameTextId = textId;
    }
}

// Selects the process data that the following info elements describe. Inputs are searched before
// outputs, and a selection equal to the size of its id list means "none", so at most one direction
// is selected afterwards.
void ContentHandler::onProcessDataRef(const XmlAttributes& a) {
    const std::string_view id = getAttribute(a, "processDataId");
    for (std::size_t i = 0; i < inputIds_.size(); ++i) {
        if (inputIds_[i] == id) {
            inputSelection_ = i;
            outputSelection_ = outputIds_.size();
            return;
        }
    }
    // Deselects the input before the outputs are searched; otherwise infos for an output would
    // still go to the input chosen by an earlier reference.
    inputSelection_ = inputIds_.size();
    for (std::size_t i = 0; i < outputIds_.size(); ++i) {
        if (outputIds_[i] == id) {
            outputSelection_ = i;
            return;
        }
    }
    throw IODDException("Process data ID '" + std::string(id) + "' not defined.");
}

// Serves both info elements, whose attributes are all optional: what is absent keeps the default
// of the structure.
void ContentHandler::onProcessDataInfo(const XmlAttributes& a) {
    ProcessDataRecordItemInfo_t info;
    if (auto it = a.find("subindex")) {
        info.subindex = static_cast<uint16_t>(str2uint(*it));
    }
    if (auto it = a.find("offset")) {
        info.offset = str2double(*it);
    }
    if (auto it = a.find("gradient")) {
        info.gradient = str2double(*it);
    }
    if (auto it = a.find("unitCode")) {
        info.unitCode = static_cast<uint16_t>(str2uint(*it));
    }
    if (auto it = a.find("displayFormat")) {
        info.displayFormat = *it;
    }
    auto& variants = model_.processData;
    // The first comparison tells whether an input is selected at all, the second keeps the index
    // within the variants. The position of the id in its list is used as the position of the
    // variant. If neither direction passes its tests, the info is dropped without an error.
    if (inputSelection_ < inputIds_.size() && inputSelection_ < variants.size()) {
        variants[inputSelection_].inInfos.push_back(std::move(info));
    } else if (outputSelection_ < outputIds_.size() && outputSelection_ < variants.size()) {
        variants[outputSelection_].outInfos.push_back(std::move(info));
    }
}

}  // namespace Iodd
