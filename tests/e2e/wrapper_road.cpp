#include "wrapper_road.h"

#include "WrapperInterfaces.h"

WrapperRoad OpenBaseThroughEngine(oxa::IObject* engine, const std::u16string& service,
                                  const std::u16string& base) {
    WrapperRoad road;
    oxa::RefPtr<vex_engine::vex_engine550::IVEXEngine> v550;
    if (oxa::Query(engine, v550) != 0)
        return road;
    v550->SetLogLevel(2);
    road.init = v550->Init(service.c_str());
    vex_engine::DataBaseLoadPaths paths{base.c_str(), nullptr};
    oxa::RefPtr<vex_engine::vex_engine550::IVEXDataBase> database;
    road.load = v550->LoadDataBaseEx(nullptr, &paths, database.Out());
    if (database)
        database->GetDBInfo(&road.timestamp);
    return road;
}
