#pragma once
// CCardPairPage: a test page that brings a second card page of its own (a
// settings or advanced page). The second page is made by the derived
// class's constructor (SetSecondPage); PreCreate adds it to the host's card
// sheet, Initialise hands it the host's arguments after the page itself,
// and the page deletes it with itself unless the sheet deleted it first.
#include <QPointer>

#include "rigbench/ComponentTest.h"

namespace reportkit {

class CCardPairPage : public CComponentTest {
public:
    using CComponentTest::CComponentTest;
    ~CCardPairPage() override;

    // Adds the second page to the sheet (a parent that is no card sheet
    // adds nothing); FALSE when the sheet refuses it.
    BOOL PreCreate(QWidget* parent) override;
    // The page's own, then, when that succeeded, the second page's.
    int Initialise(KxModuleHandleT module, const char* fileName, unsigned debugLevel, int flag,
                   KxDBFnT write, KxDBSetLogNameFnT setName, KxDBSetLevelFnT setLevel,
                   KxDBGetLevelFnT getLevel, const char* testFolder, const char* language) override;

protected:
    // Takes the second page (owned from now on).
    void SetSecondPage(CComponentTest* page) { m_pSecond = page; }
    CComponentTest* GetSecondPage() const { return m_pSecond; }

private:
    QPointer<CComponentTest> m_pSecond;
};

} // namespace reportkit
