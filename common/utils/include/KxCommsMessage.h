#pragma once
// KxCommMsgC: one message of the class-based code's status and command
// traffic: four numbers (type, code, id, value) and two strings (message
// string and qualifier). It writes itself to a stream and reads itself back
// in one of two forms, chosen per object:
//   - the message text of KxMessageText.h, "type;code;id;value;string;qualifier";
//   - one XML element,
//       <KxCommMsgC m_Type="0" m_Code="d0" m_ID="0" m_Val="4" m_pString="1.5" m_pQualifier="mm" />
//     with the numbers in lower-case hexadecimal and escaped string values.
// Streaming never throws: the result of the latest conversion is kept
// (GetLastError) and a failed read marks the input stream failed and bad.
#include <cstdint>
#include <istream>
#include <ostream>

#include "KxErrors.h"

class KxCommMsgC {
public:
    explicit KxCommMsgC(bool xmlForm = true);
    KxCommMsgC(const KxCommMsgC& other);
    KxCommMsgC& operator=(const KxCommMsgC& other);
    virtual ~KxCommMsgC();

    // Frees both strings and clears the last error; numbers and form stay.
    void Clear();
    // Replace a string by a copy; a null or empty text leaves none. Always 0.
    KxErrors::KxErrorT SetMessageString(const char* text);
    KxErrors::KxErrorT SetQualifierString(const char* text);
    const char* GetMessageString() const { return m_pString; }
    const char* GetQualifierString() const { return m_pQualifier; }
    KxErrors::KxErrorT GetLastError() const { return m_LastError; }
    // Non-zero selects the XML form; returns the previous setting.
    int SetFormat(int xmlForm);

    friend std::ostream& operator<<(std::ostream& os, KxCommMsgC& message);
    friend std::istream& operator>>(std::istream& is, KxCommMsgC& message);

    int32_t m_Type = 0;
    int32_t m_Code = 0;
    uint16_t m_ID = 0;
    int32_t m_Val = 0;

protected:
    // Writes the message in its form, with a terminating zero when
    // `noTerminatingZero` is 0.
    KxErrors::KxErrorT ToString(std::ostream& os, int noTerminatingZero);
    KxErrors::KxErrorT FromString(std::istream& is);

private:
    KxErrors::KxErrorT Clone(const KxCommMsgC& other);
    KxErrors::KxErrorT ToText(std::ostream& os);
    KxErrors::KxErrorT ToXml(std::ostream& os);
    KxErrors::KxErrorT FromText(std::istream& is);
    KxErrors::KxErrorT FromXml(std::istream& is);
    KxErrors::KxErrorT StoreParameter(const char* name, const char* value);
    static char* Duplicate(const char* text, uint16_t& length, bool keepEmpty);

    uint16_t m_nStringLength = 0;
    uint16_t m_nQualifierLength = 0;
    char* m_pString = nullptr;
    char* m_pQualifier = nullptr;
    bool m_bXmlForm;
    KxErrors::KxErrorT m_LastError = KxErrors::e_NoError;
};

std::ostream& operator<<(std::ostream& os, KxCommMsgC& message);
std::istream& operator>>(std::istream& is, KxCommMsgC& message);
