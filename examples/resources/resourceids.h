// The numbers of the example's resources, shared by its script and its program.
#pragma once
#define IDS_GREETING 1
#define IDS_EMPTY 2
#define IDS_WORLD 3
#define IDS_FAREWELL 20
#define IDS_ABSENT 40
#define ID_BLOB 1
