// Numbers of agent.exe's resources, shared by its resource script (which
// only understands the preprocessor) and the code that loads them.
#pragma once

// The program's icon: Explorer shows the first icon group, and the status
// window uses it too.
#define SOPORTE_ICON 1
