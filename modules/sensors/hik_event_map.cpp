#include "hik_event_map.hpp"

#include <algorithm>

// Some devices write a few traffic types with a zero-width space (U+200B) after the underscore; the keys keep
// it, so only names that carry it too match.
#define ZERO_WIDTH_SPACE "\xE2\x80\x8B"

namespace hik {

// clang-format off
const std::array<hikvision_event_type, kKnownEventCount> hikvision_known_events{{
    {"Motion detection", "VMD", "motionDetection", "isSupportMotionDetection"},  // 1
    {"Video tampering alarm", "Shelteralarm", "tamperDetection", "isSupportTamperDetection"},  // 2
    {"Video loss", "videoloss", nullptr, "isSupportVideoLoss"},  // 3
    {"Region of interest", "ROI", nullptr, "isSupportROI"},  // 4
    {"Face detection", "facedetection", "faceDetection", "isSupportFaceDetect"},  // 5
    {"Auto-track", "intelliTrace", nullptr, "isSupportIntelliTrace"},  // 6
    {"Intrusion detection", "fielddetection", "fieldDetection", "isSupportFieldDetection"},  // 7
    {"Defocus detection", "defocus", "defocusDetection", "isSupportDefocusDetection"},  // 8
    {"Audio exception detection", "audioexception", "audioDetection", "isSupportAudioDetection"},  // 9
    {"Sudden scene change detection", "scenechangedetection", "sceneChangeDetection", "isSupportSceneChangeDetection"},  // 10
    {"Line-crossing detection", "linedetection", "lineDetection", "isSupportLineDetection"},  // 11
    {"Region entrance detection", "regionEntrance", nullptr, "isSupportRegionEntrance"},  // 12
    {"Region exiting detection", "regionExiting", nullptr, "isSupportRegionExiting"},  // 13
    {"Loitering detection", "loitering", nullptr, "isSupportLoitering"},  // 14
    {"People gathering detection", "group", nullptr, "isSupportGroup"},  // 15
    {"Fast moving detection", "rapidMove", nullptr, "isSupportRapidMove"},  // 16
    {"Parking detection", "parking", nullptr, "isSupportParking"},  // 17
    {"Unattended baggage", "unattendedBaggage", nullptr, "isSupportUnattendedBaggage"},  // 18
    {"Object removal detection", "attendedBaggage", nullptr, "isSupportAttendedBaggage"},  // 19
    {"Human detection", "peopleDetection", nullptr, "isSupportPeopleDetection"},  // 20
    {"HDD health detection", "storageDetection", nullptr, "isSupportStorageDetection"},  // 21
    {"Behavior analysis", "behavior", nullptr, nullptr},  // 22
    {"Face capture", "faceCapture", "faceSnap", "isSupportFaceSnap"},  // 23
    {"Vehicle detection", "ANPR", "vehicleDetection", nullptr},  // 24
    {"Fire detection", "fireDetection", nullptr, "isSupportFireDetection"},  // 25
    {"Ship detection", "shipsDetection", nullptr, "isSupportShipsDetection"},  // 26
    {"PIR alarm", "PIR", nullptr, nullptr},  // 27
    {"Target capture", "targetCapture", "humanRecognition", nullptr},  // 28
    {"Face comparison", "alarmResult", "faceContrast", nullptr},  // 29
    {"People counting in single frame", "framesPeopleCounting", nullptr, "isSupportFramesPeopleCounting"},  // 30
    {"Tampering detection", "hide", nullptr, nullptr},  // 31
    {"Audio loss", "audioLoss", nullptr, nullptr},  // 32
    {"Image exception", "cameraAngleAnormaly", nullptr, nullptr},  // 33
    {"Violent motion", "violentMotion", nullptr, nullptr},  // 34
    {"Tailing", "trial", nullptr, nullptr},  // 35
    {"Human entrance", "humanEnter", nullptr, nullptr},  // 36
    {"Operation timed out", "operateOverTime", nullptr, nullptr},  // 37
    {"Sticking scrip", "stickUp", nullptr, nullptr},  // 38
    {"Installing scanner", "installScanner", nullptr, nullptr},  // 39
    {"ATM face detection", "faceDetect", nullptr, nullptr},  // 40
    {"Temperature difference detection", "temperature", "temperatureDetection", nullptr},  // 41
    {"People counting", "PeopleCounting", nullptr, nullptr},  // 42
    {"People queuing-up detection", "personQueueDetection", nullptr, nullptr},  // 43
    {"Heat map", "heatmap", nullptr, nullptr},  // 44
    {"Multi-target-type detection", "mixedTargetDetection", nullptr, "isSupportMixedTargetDetection"},  // 45
    {"Supported face attributes of multi-target-type detection (MTD)", "MTD_face", nullptr, nullptr},  // 46
    {"Supported human attributes of multi-target-type detection (MTD)", "MTD_human", nullptr, "isSupportHumanAttribute"},  // 47
    {"Supported motor vehicle attributes of multi-target-type detection (MTD)", "MTD_vehicle", nullptr, nullptr},  // 48
    {"Supported non-motor vehicle attributes of multi-target-type detection (MTD)", "MTD_nonMotor", nullptr, nullptr},  // 49
    {"Face capture modeling", "faceSnapModeling", nullptr, nullptr},  // 50
    {"Mixed-traffic detection", "HVTVehicleDetection", nullptr, nullptr},  // 51
    {"N:1 face comparison", "PictureCaptureComparision", nullptr, nullptr},  // 52
    {"Sensor alarm", "IO", nullptr, nullptr},  // 53
    {"Smoke detection", "smokeDetection", nullptr, nullptr},  // 54
    {"Smoke and fire detection", "smokeAndFireDetection", nullptr, nullptr},  // 55
    {"HDD is full", "diskfull", nullptr, "isSupportHDFull"},  // 56
    {"HDD error", "diskerror", nullptr, "isSupportHDError"},  // 57
    {"Network disconnected", "nicbroken", nullptr, "isSupportNicBroken"},  // 58
    {"IP address conflicted", "ipconflict", nullptr, "isSupportIpConflict"},  // 59
    {"Illegal access", "illaccess", nullptr, "isSupportIllAccess"},  // 60
    {"People density detection", "personDensityDetection", nullptr, "isSupportPersonDensityDetection"},  // 61
    {"Upload alarm of vehicle in whitelist and blacklist", "vehicleControl", nullptr, nullptr},  // 62
    {"Vehicle secondary recognition", "vehicleRcogResult", nullptr, nullptr},  // 63
    {"Authentication", "cardMatch", nullptr, nullptr},  // 64
    {"Overspeed alarm", "overSpeed", nullptr, nullptr},  // 65
    {"High temperature alarm", "highTempAlarm", nullptr, nullptr},  // 66
    {"Abnormal accelerated speed alarm", "abnormalAcceleration", nullptr, nullptr},  // 67
    {"People falling down", "failDown", nullptr, nullptr},  // 68
    {"Absence detection", "leavePosition", nullptr, nullptr},  // 69
    {"The number of people changed", "peopleNumChange", nullptr, nullptr},  // 70
    {"Overstay detection", "retention", nullptr, nullptr},  // 71
    {"Running", "running", nullptr, nullptr},  // 72
    {"Temperature measurement", "thermometry", nullptr, nullptr},  // 73
    {"Heat map people counting", "heatmapPDC", nullptr, nullptr},  // 74
    {"Heat map people staying duration", "heatmapDuration", nullptr, nullptr},  // 75
    {"Intersection analysis", "intersectionAnalysis", nullptr, "isSupportIntersectionAnalysis"},  // 76
    {"Thrown object in traffic events", "AID_abandonedObject", nullptr, "isSupportAbandonedObject"},  // 77
    {"Pedestrian detection in traffic events", "AID_pedestrian", nullptr, "isSupportPedestrian"},  // 78
    {"Congestion detection in traffic events", "AID_" ZERO_WIDTH_SPACE "congestion", nullptr, "isSupportCongestion"},  // 79
    {"Roadblock detection in traffic events", "AID_roadBlock", nullptr, "isSupportRoadBlock"},  // 80
    {"Construction detection in traffic events", "AID_" ZERO_WIDTH_SPACE "construction", nullptr, "isSupportConstruction"},  // 81
    {"Traffic accident detection in traffic events", "AID_" ZERO_WIDTH_SPACE "trafficAccident", nullptr, "isSupportTrafficAccident"},  // 82
    {"Fog detection in traffic events", "AID_" ZERO_WIDTH_SPACE "fogDetection", nullptr, "isSupporFogDetection"},  // 83
    {"Illegal parking of enforcement events", "TFS_illegalParking", nullptr, "isSupportillegalParking"},  // 84
    {"Wrong-way driving of enforcement events", "TFS_" ZERO_WIDTH_SPACE "wrongDirection", nullptr, "isSupportWrongDirection"},  // 85
    {"Driving on lane line of enforcement events", "TFS_crossLane", nullptr, "isSupportCrossLane"},  // 86
    {"Lane change of enforcement events", "TFS_laneChange", nullptr, "isSupportLaneChange"},  // 87
    {"Vehicle existing of enforcement events", "TFS_vehicleExist", nullptr, "isSupportVehicleExist"},  // 88
    {"Turning round of enforcement events", "TFS_turnRound", nullptr, "isSupportTrunRound"},  // 89
    {"Parallel parking of enforcement events", "TFS_parallelParking", nullptr, "isSupportParallelParking"},  // 90
    {"Traffic data collection configuration", "TPS", nullptr, nullptr},  // 91
    {"Brightness exception", "luma", nullptr, nullptr},  // 92
    {"Color cast detection", "chroma", nullptr, nullptr},  // 93
    {"Snow noise", "snow", nullptr, nullptr},  // 94
    {"Stripe noise", "streak", nullptr, nullptr},  // 95
    {"Image freeze", "freeze", nullptr, nullptr},  // 96
    {"Signal loss", "sigLose", nullptr, nullptr},  // 97
    {"Clarity exception", "clarity", nullptr, nullptr},  // 98
    {"Image flutter", "jitter", nullptr, nullptr},  // 99
    {"Video tampering", "block", nullptr, nullptr},  // 100
    {"Blurred screen detection", "flowers", nullptr, nullptr},  // 101
    {"Image noise", "noise", nullptr, nullptr},  // 102
    {"Abnormal light spot detection", "ghost", nullptr, nullptr},  // 103
    {"Image purple edge detection", "purple", nullptr, nullptr},  // 104
    {"ICR exception detection", "ICR", nullptr, nullptr},  // 105
    {"Protective film unremoved", "protectiveFilm", nullptr, nullptr},  // 106
    {"Certificate is expired", "certificateRevocation", nullptr, "isSupportCertificateRevocation"},  // 107
    {"Traffic pre-alarm", "dataPreAlarm", nullptr, nullptr},  // 108
    {"Vibration detection", "vibrationDetection", nullptr, nullptr},  // 109
    {"Radar intrusion detection", "radarFieldDetection", nullptr, nullptr},  // 110
    {"Radar line crossing detection", "radarLineDetection", nullptr, nullptr},  // 111
    {"Person arming", "personArmingTrack", nullptr, nullptr},  // 112
    {"Manual person arming", "manualPersonArmingTrack", nullptr, nullptr},  // 113
    {"Fire engine access detection", "fireEscapeDetection", nullptr, nullptr},  // 114
    {"Elevator detection", "takingElevatorDetection", nullptr, nullptr},  // 115
    {"Interval temperature measurement", "temperatureIntervalMeasurement", nullptr, "isSupportTemperatureIntervalMeasurement"},  // 116
    {"Container detection", "containerDetection", nullptr, nullptr},  // 117
}};
// clang-format on

#undef ZERO_WIDTH_SPACE

namespace {

const hikvision_event_type* find_by(const char* hikvision_event_type::*field, std::string_view name) {
    auto row = std::find_if(hikvision_known_events.begin(), hikvision_known_events.end(),
                            [&](const hikvision_event_type& e) { return e.*field && name == e.*field; });
    return row == hikvision_known_events.end() ? nullptr : &*row;
}

}  // namespace

const hikvision_event_type* find_event_type(std::string_view type) {
    return find_by(&hikvision_event_type::type, type);
}

const hikvision_event_type* find_event_by_system_flag(std::string_view flag) {
    return find_by(&hikvision_event_type::system_cap_flag, flag);
}

}  // namespace hik
