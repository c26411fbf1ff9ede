/*
 * Ties a second test page to this one: the second page is added to the same sheet, initialised
 * after this one with the same arguments, and deleted with it.
 */
#include "reportkit/CardPair.h"

#include "rigbench/CardSheet.h"

namespace reportkit {

CCardPairPage::~CCardPairPage() {
    (void)StopTest();
    if (m_pSecond) delete m_pSecond.data();
}

BOOL CCardPairPage::PreCreate(QWidget* parent) {
    auto* sheet = dynamic_cast<CCardSheet*>(parent);
    // A parent that is not a CCardSheet, or a missing second page, is no failure; only a negative
    // result from Add() refuses the creation.
    if (!sheet || !m_pSecond) return TRUE;
    return sheet->Add(m_pSecond) >= 0 ? TRUE : FALSE;
}

int CCardPairPage::Initialise(KxModuleHandleT module, const char* fileName, unsigned debugLevel,
                              int flag, KxDBFnT write, KxDBSetLogNameFnT setName,
                              KxDBSetLevelFnT setLevel, KxDBGetLevelFnT getLevel,
                              const char* testFolder, const char* language) {
    const int done = CComponentTest::Initialise(module, fileName, debugLevel, flag, write, setName,
                                                setLevel, getLevel, testFolder, language);
    // A zero result from the base class ends here, so the second page is not initialised.
    if (!done || !m_pSecond) return done;
    return m_pSecond->Initialise(module, fileName, debugLevel, flag, write, setName, setLevel,
                                 getLevel, testFolder, language);
}

} // namespace reportkit
