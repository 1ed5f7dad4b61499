/*
 * Builds the whole device description as one string in memory. Each round of a loop adds one
 * matching set of datatype, variables, menu and texts to separate buffers, tied together by the
 * round's number in their ids, until the requested size is reached. The buffers are then joined in
 * document order between a fixed head and tail. Nothing is random, so the same size gives the same
 * document and runs can be compared.
 */
#pragma once

// A synthetic IODD of about the requested size, shaped like a large real one:
// record datatypes, many variables, process data with infos, menus (which the
// handler skips) and a text for every name.

#include <string>

namespace benchiodd {

// The result is always longer than targetBytes, by the closing part and up to one round. The
// target must exceed the size of the head, or no round runs and the DT_Rec0 that the process data
// refers to is never defined.
inline std::string generateIodd(std::size_t targetBytes) {
    std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<IODevice xmlns=\"http://www.io-link.com/IODD/2010/10\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
        "  <DocumentInfo version=\"V1.0\" releaseDate=\"2026-12-21\" copyright=\"bench\"/>\n"
        "  <ProfileHeader><ProfileRevision>1.1</ProfileRevision></ProfileHeader>\n"
        "  <ProfileBody>\n"
        "    <DeviceIdentity vendorId=\"310\" vendorName=\"Bench\" deviceId=\"4242\">\n"
        "      <VendorText textId=\"TI_VendorText\"/><DeviceName textId=\"TI_DeviceName\"/>\n"
        "    </DeviceIdentity>\n"
        "    <DeviceFunction>\n"
        "      <DatatypeCollection>\n";
    // Kept apart because every round adds to all four, while the document needs each kind together
    // in its own section.
    std::string datatypes, variables, menus, texts;
    std::size_t n = 0;
    // Nothing is escaped, so ids and values must be free of quotes, ampersands and angle brackets.
    auto text = [&](const std::string& id, const std::string& value) {
        texts += "      <Text id=\"" + id + "\" value=\"" + value + "\"/>\n";
    };
    while (head.size() + datatypes.size() + variables.size() + menus.size() + texts.size() < targetBytes) {
        // From here i holds the old number and n is already one higher: the first round makes
        // DT_Rec0, but its variables get the indexes 65 and 40001.
        std::string i = std::to_string(n++);
        // The items share 32 bits without overlap: the signed integer fills bits 16 to 31, the
        // unsigned one bits 8 to 15, and the boolean sits at bit 0.
        datatypes += "        <Datatype id=\"DT_Rec" + i +
                     "\" xsi:type=\"RecordT\" bitLength=\"32\">\n"
                     "          <RecordItem subindex=\"1\" bitOffset=\"16\"><SimpleDatatype xsi:type=\"IntegerT\" "
                     "bitLength=\"16\"><ValueRange lowerValue=\"-1000\" upperValue=\"1000\"/></SimpleDatatype>"
                     "<Name textId=\"TI_A" + i + "\"/></RecordItem>\n"
                     "          <RecordItem subindex=\"2\" bitOffset=\"8\"><SimpleDatatype xsi:type=\"UIntegerT\" "
                     "bitLength=\"8\"/><Name textId=\"TI_B" + i + "\"/></RecordItem>\n"
                     "          <RecordItem subindex=\"3\" bitOffset=\"0\"><SimpleDatatype xsi:type=\"BooleanT\">"
                     "<SingleValue value=\"false\"><Name textId=\"TI_Off\"/></SingleValue>"
                     "<SingleValue value=\"true\"><Name textId=\"TI_On\"/></SingleValue></SimpleDatatype>"
                     "<Name textId=\"TI_C" + i + "\"/></RecordItem>\n"
                     "        </Datatype>\n";
        // The remainders keep record indexes within 64 to 30063 and text indexes within 40000 to
        // 59999, so the two kinds never collide and both fit 16 bits. In very large documents the
        // indexes repeat, text ones after 20000 rounds, while the ids stay unique.
        variables += "        <Variable id=\"V_Rec" + i + "\" index=\"" + std::to_string(64 + n % 30000) +
                     "\" accessRights=\"rw\"><DatatypeRef datatypeId=\"DT_Rec" + i + "\"/><Name textId=\"TI_V" + i +
                     "\"/><Description textId=\"TI_D" + i + "\"/></Variable>\n"
                     "        <Variable id=\"V_Text" + i + "\" index=\"" + std::to_string(40000 + n % 20000) +
                     "\" accessRights=\"ro\"><Datatype xsi:type=\"StringT\" fixedLength=\"32\"/>"
                     "<Name textId=\"TI_T" + i + "\"/></Variable>\n";
        menus += "          <Menu id=\"M_" + i + "\"><Name textId=\"TI_V" + i + "\"/><VariableRef variableId=\"V_Rec" +
                 i + "\"/><VariableRef variableId=\"V_Text" + i + "\"/></Menu>\n";
        // One text for each numbered name made above; the menu has no prefix of its own because it
        // reuses TI_V.
        for (const char* prefix : {"TI_A", "TI_B", "TI_C", "TI_V", "TI_D", "TI_T"}) {
            text(prefix + i, std::string("Generated text number ") + i + " for " + prefix);
        }
    }
    return head + datatypes +
           "      </DatatypeCollection>\n      <VariableCollection>\n" + variables +
           "      </VariableCollection>\n"
           "      <ProcessDataCollection><ProcessData id=\"PD\"><ProcessDataIn id=\"PDI\" bitLength=\"32\">"
           "<DatatypeRef datatypeId=\"DT_Rec0\"/><Name textId=\"TI_PDI\"/></ProcessDataIn></ProcessData>"
           "</ProcessDataCollection>\n"
           "      <UserInterface>\n        <ProcessDataRefCollection><ProcessDataRef processDataId=\"PDI\">"
           "<ProcessDataRecordItemInfo subindex=\"1\" gradient=\"0.1\" unitCode=\"1001\"/></ProcessDataRef>"
           "</ProcessDataRefCollection>\n        <MenuCollection>\n" + menus +
           "        </MenuCollection>\n      </UserInterface>\n    </DeviceFunction>\n  </ProfileBody>\n"
           "  <ExternalTextCollection><PrimaryLanguage xml:lang=\"en\">\n" + texts +
           "  </PrimaryLanguage></ExternalTextCollection>\n"
           "  <Stamp crc=\"0\"><Checker name=\"bench\" version=\"1\"/></Stamp>\n</IODevice>\n";
}

}  // namespace benchiodd
